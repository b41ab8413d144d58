// The operator's keystrokes arrive as Base64 text: standard alphabet, "=" padding required, and
// only the canonical form (no bits left over in the last character) is accepted.
#pragma once

#include <string>
#include <string_view>

#include "src/base/error.h"

namespace vimo {

// The decoded bytes, or "invalid base64: {reason} at offset {n}".
Result<std::string> base64_decode_canonical(std::string_view text);

}  // namespace vimo
