// SHA-256 digests (FIPS 180-4) of byte buffers.
#pragma once

#include <array>
#include <string>
#include <string_view>

namespace vimo {

using Sha256Digest = std::array<unsigned char, 32>;

Sha256Digest sha256_digest(std::string_view bytes);
// The digest as 64 lower-case hexadecimal digits.
std::string sha256_hex(std::string_view bytes);

}  // namespace vimo
