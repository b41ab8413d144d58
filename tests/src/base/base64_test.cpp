#include "src/base/base64.h"

#include <algorithm>
#include <cstdint>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

namespace vimo {
namespace {

TEST(Base64, RoundTripsEveryLengthAroundAGroup) {
  const std::pair<std::string, std::string> known[] = {
      {"", ""},        {"f", "Zg=="},        {"fo", "Zm8="},
      {"foo", "Zm9v"}, {"foob", "Zm9vYg=="}, {std::string("\xff\xfe\x00", 3), "//4A"}};
  for (const auto& [bytes, text] : known) {
    EXPECT_EQ(base64_encode(bytes), text);
    auto decoded = base64_decode(text);
    ASSERT_TRUE(decoded.ok()) << text;
    EXPECT_EQ(*decoded, bytes);
    EXPECT_EQ(*base64_decoded_size(text), bytes.size());
  }
  std::string all;
  for (int i = 0; i < 256 * 3 + 1; ++i) all.push_back(static_cast<char>(i * 7));
  EXPECT_EQ(*base64_decode(base64_encode(all)), all);
  std::string appended = "x";
  base64_encode_into(appended, "foo");
  EXPECT_EQ(appended, "xZm9v");
}

// The textbook encoder, a group of three bytes at a time, against which the one in use (which
// encodes long inputs many bytes at a time) is held.
std::string encode_by_groups(std::string_view bytes) {
  constexpr std::string_view alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  for (std::size_t i = 0; i < bytes.size(); i += 3) {
    const std::size_t n = std::min<std::size_t>(3, bytes.size() - i);
    std::uint32_t bits = 0;
    for (std::size_t k = 0; k < 3; ++k) bits = bits << 8 | (k < n ? static_cast<unsigned char>(bytes[i + k]) : 0u);
    for (std::size_t k = 0; k < 4; ++k) out.push_back(k <= n ? alphabet[(bits >> (18 - 6 * k)) & 0x3F] : '=');
  }
  return out;
}

// Every length up to several blocks and every byte value at every place of a block encode as the
// textbook encoder does, also when appended to text already held.
TEST(Base64, EncodesEveryLengthAndByteAsTheGroupEncoder) {
  std::string bytes;
  for (int i = 0; i < 1000; ++i) bytes.push_back(static_cast<char>(i * 151 + 3));
  for (std::size_t n = 0; n <= bytes.size(); ++n) {
    const std::string prefix = bytes.substr(0, n);  // a block of its own size: a read beyond it is caught
    ASSERT_EQ(base64_encode(prefix), encode_by_groups(prefix)) << n;
  }
  for (std::size_t at = 0; at < 56; ++at) {
    for (int c = 0; c < 256; ++c) {
      std::string changed = bytes.substr(0, 60);
      changed[at] = static_cast<char>(c);
      std::string appended = "kept";
      base64_encode_into(appended, changed);
      ASSERT_EQ(appended, "kept" + encode_by_groups(changed)) << at << " " << c;
    }
  }
}

TEST(Base64, AcceptsOnlyTheCanonicalForm) {
  const std::pair<std::string, std::string> refused[] = {
      {"Zg", "invalid Base64 length 2"},
      {"Zm9", "invalid Base64 length 3"},
      {"Zh==", "invalid Base64 trailing bits"},
      {"Zm9=", "invalid Base64 trailing bits"},
      {"Zm9v\n", "invalid Base64 length 5"},
      {"Zm 9", "invalid Base64 character at offset 2"},
      {"Zm9v\r\nZg", "invalid Base64 character at offset 4"},
      {"Zm-_", "invalid Base64 character at offset 2"},
      {"Z===", "invalid Base64 padding"},
      {"====", "invalid Base64 padding"},
      {"Zg==Zm8=", "invalid Base64 padding"},
      {"Zm=v", "invalid Base64 padding"},
  };
  for (const auto& [text, error] : refused) {
    auto decoded = base64_decode(text);
    ASSERT_FALSE(decoded.ok()) << text;
    EXPECT_EQ(decoded.error().chain_text(), error) << text;
    EXPECT_FALSE(base64_decoded_size(text).ok()) << text;
  }
}

// Decoding onto what a buffer holds: the bytes are appended, and a refused text leaves the buffer
// as it was, wherever in the text the fault lies.
TEST(Base64, DecodesOntoABufferOrLeavesItAsItWas) {
  std::string bytes;
  for (int i = 0; i < 5000; ++i) bytes.push_back(static_cast<char>(i * 131 + 7));
  for (const std::size_t n : {std::size_t{0}, std::size_t{1}, std::size_t{2}, std::size_t{3}, std::size_t{6},
                              std::size_t{4999}, std::size_t{5000}}) {
    std::string out = "kept";
    ASSERT_TRUE(base64_decode_append(base64_encode(std::string_view(bytes).substr(0, n)), out).ok()) << n;
    EXPECT_EQ(out, "kept" + bytes.substr(0, n)) << n;
  }
  const std::string text = base64_encode(bytes);
  const std::pair<std::size_t, std::string> faults[] = {
      {0, "invalid Base64 character at offset 0"},
      {4444, "invalid Base64 character at offset 4444"},
      {text.size() - 5, "invalid Base64 character at offset " + std::to_string(text.size() - 5)},
  };
  for (const auto& [at, error] : faults) {
    std::string bad = text;
    bad[at] = '.';
    std::string out = "kept";
    Status r = base64_decode_append(bad, out);
    ASSERT_FALSE(r.ok()) << at;
    EXPECT_EQ(r.error().chain_text(), error);
    EXPECT_EQ(out, "kept");
  }
  std::string out = "kept";
  EXPECT_EQ(base64_decode_append("Zm9vZh==", out).error().chain_text(), "invalid Base64 trailing bits");
  EXPECT_EQ(out, "kept");
}

// Long texts are decoded many characters at a time: every byte value at every place of the first
// blocks either decodes as its single-character reading does (an alphabet character) or is
// refused at its offset, and every length around a block's edges round-trips.
TEST(Base64, LongTextsDecodeAndRefuseAsShortOnesDo) {
  std::string bytes;
  for (int i = 0; i < 600; ++i) bytes.push_back(static_cast<char>(i * 151 + 3));
  for (std::size_t n = 0; n <= bytes.size(); ++n) {
    const std::string prefix = bytes.substr(0, n);
    auto decoded = base64_decode(base64_encode(prefix));
    ASSERT_TRUE(decoded.ok()) << n;
    ASSERT_EQ(*decoded, prefix) << n;
  }
  constexpr std::string_view alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  const std::string text = base64_encode(std::string_view(bytes).substr(0, 150));  // 200 characters
  for (std::size_t at = 0; at < 96; ++at) {
    for (int c = 0; c < 256; ++c) {
      std::string changed = text;
      changed[at] = static_cast<char>(c);
      auto decoded = base64_decode(changed);
      const auto value = alphabet.find(static_cast<char>(c));
      if (value != std::string_view::npos) {
        ASSERT_TRUE(decoded.ok()) << at << " " << c;
        // The group holding the character, decoded on its own, is the same three bytes.
        const std::size_t group = at / 4 * 4;
        ASSERT_EQ(decoded->substr(group / 4 * 3, 3), *base64_decode(changed.substr(group, 4))) << at << " " << c;
        continue;
      }
      ASSERT_FALSE(decoded.ok()) << at << " " << c;
      const std::string error =
          c == '=' ? "invalid Base64 padding" : "invalid Base64 character at offset " + std::to_string(at);
      ASSERT_EQ(decoded.error().chain_text(), error) << at << " " << c;
    }
  }
}

}  // namespace
}  // namespace vimo
