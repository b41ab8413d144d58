// UTF-8 validity (RFC 3629: shortest forms only, no surrogates, at most U+10FFFF).
#pragma once

#include <string_view>

#include "shared/json/reader.h"

namespace vimo {

// One definition of valid UTF-8 for the whole agent: the JSON reader's.
inline bool is_valid_utf8(std::string_view text) noexcept { return json::is_valid_utf8(text); }

}  // namespace vimo
