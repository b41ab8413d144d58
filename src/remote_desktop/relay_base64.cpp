#include "src/remote_desktop/relay_base64.h"

#include <algorithm>

#include <openssl/evp.h>

namespace vimo {

std::string media_base64(std::span<const std::uint8_t> bytes) {
  std::string text(4 * ((bytes.size() + 2) / 3), '\0');
  // EVP_EncodeBlock takes an int length, so a very large input goes in whole groups of 3 bytes.
  constexpr std::size_t kGroupBytes = std::size_t{3} << 24;
  auto* out = reinterpret_cast<unsigned char*>(text.data());
  for (std::size_t at = 0; at < bytes.size(); at += kGroupBytes) {
    const std::size_t n = std::min(kGroupBytes, bytes.size() - at);
    // Writes 4 × ⌈n / 3⌉ characters and a NUL, which lands on the string's own terminator.
    out += EVP_EncodeBlock(out, bytes.data() + at, static_cast<int>(n));
  }
  return text;
}

}  // namespace vimo
