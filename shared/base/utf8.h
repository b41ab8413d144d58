// UTF-8 validity (RFC 3629: shortest forms only, no surrogates, at most U+10FFFF), one definition
// for the JSON engine and the agent alike.
#pragma once

#include <cstddef>
#include <string_view>

namespace vimo {

// Whether the bytes are valid UTF-8.
bool is_valid_utf8(std::string_view bytes);

// The length (2 to 4) of the valid multi-byte UTF-8 character at p, or 0 with `bad` set to the
// length of the maximal invalid subpart (at least 1).
std::size_t utf8_char_length(const unsigned char* p, const unsigned char* end, std::size_t& bad);

}  // namespace vimo
