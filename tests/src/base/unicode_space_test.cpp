#include "src/base/unicode_space.h"

#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

namespace vimo {
namespace {

TEST(TrimUnicodeSpace, RemovesWhiteSpaceOfAnyKindAtBothEndsOnly) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", ""},
      {" \t\r\n", ""},
      {"  a b  ", "a b"},
      {"\xc2\xa0name\xe3\x80\x80", "name"},  // no-break space, ideographic space
      {"\xe2\x80\xa8x\xe2\x80\x89", "x"},    // line separator, thin space
      {"\xe2\x80\x8bx", "\xe2\x80\x8bx"},    // zero-width space is not white space
      {"\xff x \xc2", "\xff x \xc2"},        // malformed bytes stay
      {" \xc3\xa9 ", "\xc3\xa9"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(trim_unicode_space(in), out) << in;
}

TEST(TrimAsciiSpace, RemovesOnlyAsciiWhiteSpaceAtBothEnds) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", ""},
      {" \t\r\n\v\f", ""},
      {"\t token \r\n", "token"},
      {" a  b ", "a  b"},
      {"\xc2\xa0x\xc2\xa0", "\xc2\xa0x\xc2\xa0"},  // no-break space is not ASCII
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(trim_ascii_space(in), out) << in;
}

TEST(CodePointAt, DecodesWellFormedSequencesAndStepsOverBadBytes) {
  const std::string text = "a\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80\x80\xe2\x82";
  std::vector<std::pair<std::uint32_t, bool>> seen;
  for (std::size_t i = 0; i < text.size();) {
    const CodePoint cp = code_point_at(text, i);
    seen.push_back({cp.value, cp.valid});
    i += cp.length;
  }
  const std::vector<std::pair<std::uint32_t, bool>> expected = {
      {'a', true}, {0xE9, true}, {0x20AC, true}, {0x1F600, true}, {0x80, false}, {0xE2, false}, {0x82, false}};
  EXPECT_EQ(seen, expected);
}

}  // namespace
}  // namespace vimo
