#include "src/base/sha256.h"

#include <openssl/evp.h>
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

struct Sha256Stream::Context {
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  bool ok = ctx != nullptr && EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr) == 1;
  ~Context() { EVP_MD_CTX_free(ctx); }
};

Sha256Stream::Sha256Stream() : context_(std::make_unique<Context>()) {}
Sha256Stream::~Sha256Stream() = default;

void Sha256Stream::update(std::string_view bytes) {
  context_->ok = context_->ok && EVP_DigestUpdate(context_->ctx, bytes.data(), bytes.size()) == 1;
}

std::string Sha256Stream::finish_hex() {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (!context_->ok || EVP_DigestFinal_ex(context_->ctx, digest, &length) != 1) return {};
  context_->ok = false;
  std::string hex;
  hex.reserve(length * 2);
  for (unsigned int i = 0; i < length; ++i) append_hex(hex, digest[i]);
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
