// Unicode White_Space, and trimming it (or only ASCII white space) from text.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace vimo {

// Whether the code point has the Unicode White_Space property.
bool is_unicode_space(std::uint32_t cp);

// The code point that starts at `text[at]` and the number of bytes it takes. A byte that does not
// start a well-formed UTF-8 sequence counts as one character of its own (not white space).
struct CodePoint {
  std::uint32_t value = 0;
  std::size_t length = 1;
  bool valid = true;
};
CodePoint code_point_at(std::string_view text, std::size_t at);

// `text` without the white space at both ends.
std::string_view trim_unicode_space(std::string_view text);

// `text` without the ASCII white space (space, tab, CR, LF, VT, FF) at both ends.
std::string_view trim_ascii_space(std::string_view text);

}  // namespace vimo
