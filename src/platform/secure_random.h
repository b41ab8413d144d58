// Random bytes from the operating system's cryptographic generator, for names and values that must
// not be guessed (temporary file names beside secrets, for instance).
#pragma once

#include <cstddef>
#include <system_error>

namespace vimo::platform {

// Fills `size` bytes at `out`, blocking until the generator is seeded; the system's error otherwise.
std::error_code secure_random_bytes(void* out, std::size_t size);

}  // namespace vimo::platform
