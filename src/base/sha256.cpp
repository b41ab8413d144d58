#include "src/base/sha256.h"

#include <openssl/sha.h>

#include "shared/base/hex.h"

namespace vimo {

Sha256Digest sha256_digest(std::string_view bytes) {
  Sha256Digest out{};
  SHA256(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), out.data());
  return out;
}

std::string sha256_hex(std::string_view bytes) {
  const auto digest = sha256_digest(bytes);
  std::string hex;
  hex.reserve(digest.size() * 2);
  for (unsigned char b : digest) append_hex(hex, b);
  return hex;
}

bool sha256_matches(std::string_view given, std::string_view computed_hex) {
  if (given.size() != computed_hex.size()) return false;
  auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; };
  for (std::size_t i = 0; i < given.size(); ++i) {
    if (lower(given[i]) != lower(computed_hex[i])) return false;
  }
  return true;
}

}  // namespace vimo
