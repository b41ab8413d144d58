// SHA-256 digests (FIPS 180-4) of byte buffers.
#pragma once

#include <array>
#include <memory>
#include <string>
#include <string_view>

namespace vimo {

using Sha256Digest = std::array<unsigned char, 32>;

Sha256Digest sha256_digest(std::string_view bytes);
// The digest as 64 lower-case hexadecimal digits.
std::string sha256_hex(std::string_view bytes);

// A digest over bytes that arrive in pieces (a body streamed to a file while it is checked).
class Sha256Stream {
 public:
  Sha256Stream();
  ~Sha256Stream();
  Sha256Stream(const Sha256Stream&) = delete;
  Sha256Stream& operator=(const Sha256Stream&) = delete;

  void update(std::string_view bytes);
  // 64 lower-case hexadecimal digits; empty when the digest could not be computed. Once only.
  std::string finish_hex();

 private:
  struct Context;
  std::unique_ptr<Context> context_;
};

// Whether the digest the server gave names `computed_hex` (lower-case hexadecimal): same length,
// ASCII letters compared without case. Nothing is trimmed.
bool sha256_matches(std::string_view given, std::string_view computed_hex);

}  // namespace vimo
