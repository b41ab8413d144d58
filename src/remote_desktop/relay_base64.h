// Base64 of media bytes (standard alphabet, with padding), written once into a text of exactly
// 4 × ⌈n / 3⌉ characters that becomes the message member as it is.
#pragma once

#include <cstdint>
#include <span>
#include <string>

namespace vimo {

std::string media_base64(std::span<const std::uint8_t> bytes);

}  // namespace vimo
