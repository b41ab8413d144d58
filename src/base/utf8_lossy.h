// UTF-8 text from bytes that come from outside (log bytes, file names).
#pragma once

#include <string>
#include <string_view>

#include "shared/base/utf8.h"

namespace vimo {

// The bytes as UTF-8 text, each maximal invalid subsequence replaced by U+FFFD.
std::string utf8_lossy(std::string_view bytes);

}  // namespace vimo
