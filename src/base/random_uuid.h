// Random (version 4) UUIDs for unique file names.
#pragma once

#include <array>
#include <string>
#include <string_view>

#include "src/base/error.h"

namespace vimo {

// A fresh random UUID from the secure random source, as 32 lower-case hexadecimal digits.
Result<std::string> random_uuid_hex();

// The 16 bytes with the version (4) and variant bits set, as 32 lower-case hexadecimal digits.
std::string uuid_hex_from_bytes(std::array<unsigned char, 16> bytes);

// 32 hexadecimal digits grouped 8-4-4-4-12 with hyphens.
std::string hyphenated_uuid(std::string_view hex);

}  // namespace vimo
