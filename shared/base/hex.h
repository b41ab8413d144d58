// Hexadecimal digits: reading one, writing a byte as two, and decoding a whole text.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace vimo {

// The value of one hex digit (either case), or -1.
constexpr int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

enum class HexCase { Lower, Upper };

// Appends `byte` as two hex digits to a text or any container of bytes with push_back (wiped
// memory, for a secret).
template <typename Out = std::string>
void append_hex(Out& out, unsigned char byte, HexCase letters = HexCase::Lower) {
  const char* digits = letters == HexCase::Upper ? "0123456789ABCDEF" : "0123456789abcdef";
  out.push_back(static_cast<typename Out::value_type>(digits[byte >> 4]));
  out.push_back(static_cast<typename Out::value_type>(digits[byte & 0x0f]));
}

// Decodes pairs of hex digits into `out` (any container of bytes with push_back); false on an odd
// length or a character that is not a hex digit, with `out` then holding the bytes before it.
template <typename Bytes>
bool decode_hex(std::string_view hex, Bytes& out) {
  if (hex.size() % 2 != 0) return false;
  out.reserve(out.size() + hex.size() / 2);
  for (std::size_t i = 0; i < hex.size(); i += 2) {
    const int hi = hex_value(hex[i]);
    const int lo = hex_value(hex[i + 1]);
    if (hi < 0 || lo < 0) return false;
    out.push_back(static_cast<unsigned char>(hi * 16 + lo));
  }
  return true;
}

}  // namespace vimo
