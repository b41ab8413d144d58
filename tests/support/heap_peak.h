// How much memory a call had in use at once beyond what it started with, for tests that bound it.
#pragma once

#include <cstdint>
#include <functional>

namespace vimo::testing {

// Under the address sanitizer (whose quarantine keeps freed memory resident, so that the resident
// set says little) the peak of the heap's live bytes that the call added; otherwise the growth of
// the resident set's peak. Not for calls that run at the same time as each other.
std::uint64_t peak_memory_growth(const std::function<void()>& call);

}  // namespace vimo::testing
