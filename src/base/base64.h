// Base64 with the standard alphabet ("+" and "/") and "=" padding, as every binary payload of the
// protocol carries it. Decoding accepts the canonical form only: a length that is a multiple of
// four, padding where it belongs, no whitespace or line breaks, and zero bits after the last
// byte.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "src/base/error.h"

namespace vimo {

// The encoded length of `bytes` bytes.
constexpr std::size_t base64_encoded_size(std::size_t bytes) { return (bytes + 2) / 3 * 4; }

std::string base64_encode(std::string_view bytes);
inline std::string base64_encode(std::span<const std::uint8_t> bytes) {
  return base64_encode(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}
// Appends the encoding of `bytes` to `out`.
void base64_encode_into(std::string& out, std::string_view bytes);

// The bytes of canonical Base64 text. Errors: "invalid Base64 length {}", "invalid Base64
// character at offset {}", "invalid Base64 padding", "invalid Base64 trailing bits".
Result<std::string> base64_decode(std::string_view text);
// Appends the bytes of `text` to `out`, in one pass that checks as it decodes; with the same
// errors as `base64_decode`, after which `out` is as it was.
Status base64_decode_append(std::string_view text, std::string& out);
// Writes the bytes of `text` to `out`, which has room for `text.size() / 4 * 3` bytes, and gives
// their number; with the same errors as `base64_decode`, after which that room holds anything.
Result<std::size_t> base64_decode_into(std::string_view text, char* out);
// The number of bytes `text` decodes to, with the same checks as `base64_decode`, without
// decoding it.
Result<std::size_t> base64_decoded_size(std::string_view text);

}  // namespace vimo
