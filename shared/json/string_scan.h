// The eight-bytes-at-a-time test that the reader and the writer use to pass over plain runs of a
// string.
#pragma once

#include <cstdint>

namespace vimo::json {

inline constexpr std::uint64_t kEveryByteHigh = 0x8080808080808080ULL;

// The high bit of a byte of the result is set when a byte of `w` is a quotation mark, a
// backslash or a control byte (below 0x20); a result of 0 means that no byte is. (Only whether
// any bit is set is exact: the bits after the first such byte may be set by borrows.)
inline std::uint64_t string_special_bytes(std::uint64_t w) {
  constexpr std::uint64_t kOnes = 0x0101010101010101ULL;
  std::uint64_t control = (w - kOnes * 0x20) & ~w;
  std::uint64_t q = w ^ (kOnes * '"');
  std::uint64_t quote = (q - kOnes) & ~q;
  std::uint64_t b = w ^ (kOnes * '\\');
  std::uint64_t backslash = (b - kOnes) & ~b;
  return (control | quote | backslash) & kEveryByteHigh;
}

}  // namespace vimo::json
