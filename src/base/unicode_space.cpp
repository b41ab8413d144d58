#include "src/base/unicode_space.h"

#include "shared/base/utf8.h"

namespace vimo {

bool is_unicode_space(std::uint32_t cp) {
  return (cp >= 0x09 && cp <= 0x0D) || cp == 0x20 || cp == 0x85 || cp == 0xA0 || cp == 0x1680 ||
         (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 || cp == 0x2029 || cp == 0x202F || cp == 0x205F || cp == 0x3000;
}

CodePoint code_point_at(std::string_view text, std::size_t at) {
  const auto c = static_cast<unsigned char>(text[at]);
  if (c < 0x80) return {c, 1, true};
  const std::size_t len = (c & 0xE0) == 0xC0 ? 2 : (c & 0xF0) == 0xE0 ? 3 : (c & 0xF8) == 0xF0 ? 4 : 0;
  if (len == 0 || at + len > text.size() || !is_valid_utf8(text.substr(at, len))) return {c, 1, false};
  std::uint32_t cp = c & (len == 2 ? 0x1F : len == 3 ? 0x0F : 0x07);
  for (std::size_t k = 1; k < len; ++k) cp = (cp << 6) | (static_cast<unsigned char>(text[at + k]) & 0x3F);
  return {cp, len, true};
}

std::string_view trim_unicode_space(std::string_view text) {
  while (!text.empty()) {
    const CodePoint cp = code_point_at(text, 0);
    if (!cp.valid || !is_unicode_space(cp.value)) break;
    text.remove_prefix(cp.length);
  }
  while (!text.empty()) {
    // The last character starts at the last byte that is not a continuation byte (at most 3 back).
    std::size_t start = text.size() - 1;
    while (start > 0 && text.size() - start < 4 && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) --start;
    const CodePoint cp = code_point_at(text, start);
    if (!cp.valid || start + cp.length != text.size() || !is_unicode_space(cp.value)) break;
    text.remove_suffix(text.size() - start);
  }
  return text;
}

std::string_view trim_ascii_space(std::string_view text) {
  constexpr std::string_view blanks = " \t\r\n\v\f";
  const auto first = text.find_first_not_of(blanks);
  if (first == std::string_view::npos) return {};
  return text.substr(first, text.find_last_not_of(blanks) - first + 1);
}

}  // namespace vimo
