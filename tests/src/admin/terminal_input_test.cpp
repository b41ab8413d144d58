// Terminal input's Base64: the canonical padded form only.
#include "src/admin/terminal_input.h"

#include <gtest/gtest.h>

namespace vimo {
namespace {

TEST(TerminalInputBase64, AcceptsOnlyCanonicalPaddedText) {
  const std::pair<std::string, std::string> good[] = {{"", ""},
                                                      {"Zg==", "f"},
                                                      {"Zm8=", "fo"},
                                                      {"Zm9v", "foo"},
                                                      {"AP8=", std::string("\x00\xff", 2)},
                                                      {"+/+/", "\xfb\xff\xbf"}};
  for (const auto& [text, bytes] : good) {
    auto decoded = base64_decode_canonical(text);
    ASSERT_TRUE(decoded.ok()) << text;
    EXPECT_EQ(*decoded, bytes) << text;
  }
  for (std::string text : {"Zg", "Zm8", "Zg=", "Zh==", "Zm9=", "Z===", "====", "Zg==Zg==", "Zm9v\n", "Zm-v", "Zm_v"}) {
    EXPECT_FALSE(base64_decode_canonical(text).ok()) << text;
  }
}

}  // namespace
}  // namespace vimo
