// Test data that is not text: bytes every value of which occurs, the same for the same seed.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace vimo::testing {

// `n` pseudo-random bytes from a linear congruential sequence started from `seed`.
inline std::string pattern_bytes(std::size_t n, unsigned seed) {
  std::string s(n, '\0');
  std::uint32_t x = seed * 2654435761u + 1;
  for (std::size_t i = 0; i < n; ++i) {
    x = x * 1664525u + 1013904223u;
    s[i] = static_cast<char>(x >> 24);
  }
  return s;
}

}  // namespace vimo::testing
