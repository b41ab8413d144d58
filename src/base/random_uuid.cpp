#include "src/base/random_uuid.h"

#include <fmt/format.h>
#include <openssl/err.h>
#include <openssl/rand.h>

#include "shared/base/hex.h"

namespace vimo {

Result<std::string> random_uuid_hex() {
  std::array<unsigned char, 16> b{};
  if (RAND_bytes(b.data(), static_cast<int>(b.size())) != 1) {
    char text[256];
    ERR_error_string_n(ERR_get_error(), text, sizeof text);
    return AgentError::from_source(text).context("drawing a random UUID");
  }
  return uuid_hex_from_bytes(b);
}

std::string uuid_hex_from_bytes(std::array<unsigned char, 16> b) {
  b[6] = static_cast<unsigned char>((b[6] & 0x0f) | 0x40);
  b[8] = static_cast<unsigned char>((b[8] & 0x3f) | 0x80);
  std::string hex;
  hex.reserve(32);
  for (unsigned char c : b) append_hex(hex, c);
  return hex;
}

std::string hyphenated_uuid(std::string_view hex) {
  return fmt::format("{}-{}-{}-{}-{}", hex.substr(0, 8), hex.substr(8, 4), hex.substr(12, 4), hex.substr(16, 4),
                     hex.substr(20));
}

}  // namespace vimo
