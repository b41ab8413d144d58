// UTF-8 checks for texts that come from outside (log bytes, file names).
#pragma once

#include <string>
#include <string_view>

namespace vimo {

// Whether the bytes are valid UTF-8 (no surrogates, no overlong forms, at most U+10FFFF).
bool is_valid_utf8(std::string_view bytes);

// The bytes as UTF-8 text, each maximal invalid subsequence replaced by U+FFFD.
std::string utf8_lossy(std::string_view bytes);

}  // namespace vimo
