#include "src/admin/terminal_input.h"

#include <array>

namespace vimo {
namespace {

constexpr std::array<signed char, 256> decode_table() {
  std::array<signed char, 256> t{};
  for (auto& v : t) v = -1;
  constexpr std::string_view kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  for (std::size_t i = 0; i < kAlphabet.size(); ++i)
    t[static_cast<unsigned char>(kAlphabet[i])] = static_cast<signed char>(i);
  return t;
}
constexpr auto kDecode = decode_table();

AgentError invalid(std::string_view reason, std::size_t offset) {
  return error_fmt("invalid base64: {} at offset {}", reason, offset);
}

}  // namespace

Result<std::string> base64_decode_canonical(std::string_view text) {
  if (text.size() % 4 != 0) return invalid("length is not a multiple of 4", text.size());
  std::string out;
  out.reserve(text.size() / 4 * 3);
  for (std::size_t at = 0; at < text.size(); at += 4) {
    const bool last = at + 4 == text.size();
    int pad = 0;
    if (last && text[at + 3] == '=') pad = text[at + 2] == '=' ? 2 : 1;
    std::uint32_t group = 0;
    for (int i = 0; i < 4; ++i) {
      const unsigned char c = static_cast<unsigned char>(text[at + i]);
      std::int32_t v = 0;
      if (i >= 4 - pad) {
        v = 0;
      } else {
        v = kDecode[c];
        if (v < 0) return invalid(c == '=' ? "misplaced padding" : "invalid character", at + i);
      }
      group = (group << 6) | static_cast<std::uint32_t>(v);
    }
    // Canonical form: the bits of the last character that carry no byte are zero.
    if ((pad == 1 && (group & 0xFF) != 0) || (pad == 2 && (group & 0xFFFF) != 0)) {
      return invalid("non-zero trailing bits", at + 3 - pad);
    }
    out.push_back(static_cast<char>(group >> 16));
    if (pad < 2) out.push_back(static_cast<char>((group >> 8) & 0xFF));
    if (pad < 1) out.push_back(static_cast<char>(group & 0xFF));
  }
  return out;
}

}  // namespace vimo
