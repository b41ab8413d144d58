#include "src/base/base64.h"

#include <algorithm>
#include <array>
#include <cstdint>

#include <openssl/evp.h>

namespace vimo {

namespace {

constexpr std::uint8_t kNotInAlphabet = 0xFF;

constexpr std::array<std::uint8_t, 256> make_values() {
  std::array<std::uint8_t, 256> v{};
  for (auto& x : v) x = kNotInAlphabet;
  constexpr std::string_view alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  for (std::size_t i = 0; i < alphabet.size(); ++i)
    v[static_cast<unsigned char>(alphabet[i])] = static_cast<std::uint8_t>(i);
  return v;
}
constexpr std::array<std::uint8_t, 256> kValues = make_values();

std::uint8_t value_of(char c) { return kValues[static_cast<unsigned char>(c)]; }

// Checks the canonical form and gives the number of padding characters.
Result<std::size_t> check_canonical(std::string_view text) {
  if (text.size() % 4 != 0) return error_fmt("invalid Base64 length {}", text.size());
  if (text.empty()) return std::size_t{0};
  std::size_t padding = 0;
  if (text.back() == '=') padding = text[text.size() - 2] == '=' ? 2 : 1;
  const std::size_t data_end = text.size() - padding;
  // One pass that only ORs the table values; the position is looked for when a byte is bad.
  std::uint8_t seen = 0;
  for (std::size_t i = 0; i < data_end; ++i) seen |= value_of(text[i]);
  for (std::size_t i = 0; seen == kNotInAlphabet && i < data_end; ++i) {
    if (value_of(text[i]) == kNotInAlphabet) {
      if (text[i] == '=') return error_from_message("invalid Base64 padding");
      return error_fmt("invalid Base64 character at offset {}", i);
    }
  }
  // The last data character may carry only bits that belong to a decoded byte.
  if (padding > 0) {
    const std::uint8_t last = value_of(text[data_end - 1]);
    const std::uint8_t unused_bits = padding == 2 ? 0x0F : 0x03;
    if ((last & unused_bits) != 0) return error_from_message("invalid Base64 trailing bits");
  }
  return padding;
}

}  // namespace

void base64_encode_into(std::string& out, std::string_view bytes) {
  std::size_t at = out.size();
  out.resize(at + base64_encoded_size(bytes.size()) + 1);  // room for the NUL the encoder writes
  constexpr std::size_t kChunk = 3 * 1024 * 1024;          // whole groups of three, within an int
  while (!bytes.empty()) {
    const std::size_t n = std::min(bytes.size(), kChunk);
    const int m = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data() + at),
                                  reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(n));
    at += static_cast<std::size_t>(m);
    bytes.remove_prefix(n);
  }
  out.resize(at);
}

std::string base64_encode(std::string_view bytes) {
  std::string out;
  base64_encode_into(out, bytes);
  return out;
}

Result<std::size_t> base64_decoded_size(std::string_view text) {
  VIMO_TRY(std::size_t padding, check_canonical(text));
  return text.size() / 4 * 3 - padding;
}

Result<std::string> base64_decode(std::string_view text) {
  VIMO_TRY(std::size_t padding, check_canonical(text));
  std::string out(text.size() / 4 * 3, '\0');
  if (text.empty()) return out;
  // The text is canonical, so the block decoder sees only alphabet and padding; it counts the
  // padding as zero bits, which are dropped here.
  const int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(text.data()), static_cast<int>(text.size()));
  if (n < 0 || static_cast<std::size_t>(n) != out.size()) return error_from_message("invalid Base64 padding");
  out.resize(out.size() - padding);
  return out;
}

}  // namespace vimo
