#include "shared/json/reader.h"

#include <cmath>
#include <string>
#include <utility>

#include <gtest/gtest.h>

#include "shared/json/value.h"

namespace vimo::json {
namespace {

struct ErrorCase {
  std::string text;
  std::string message;
  std::size_t line;
  std::size_t column;
};

TEST(JsonReaderTest, SyntaxErrorsWithTheirPositions) {
  const ErrorCase cases[] = {
      {"", "EOF while parsing a value", 1, 0},
      {"   ", "EOF while parsing a value", 1, 3},
      {"{\"a\":1}x", "trailing characters", 1, 8},
      {"{} x", "trailing characters", 1, 4},
      {"[1,]", "trailing comma", 1, 4},
      {"{\"a\":1,}", "trailing comma", 1, 8},
      {"{a:1}", "key must be a string", 1, 2},
      {"{\"a\" 1}", "expected `:`", 1, 6},
      {"[1 2]", "expected `,` or `]`", 1, 4},
      {"{\"a\":1 \"b\":2}", "expected `,` or `}`", 1, 8},
      {"[", "EOF while parsing a list", 1, 1},
      {"[1,2", "EOF while parsing a list", 1, 4},
      {"[1,", "EOF while parsing a value", 1, 3},
      {"{", "EOF while parsing an object", 1, 1},
      {"{\"a\"", "EOF while parsing an object", 1, 4},
      {"{\"a\":", "EOF while parsing a value", 1, 5},
      {"{\"a\":1,", "EOF while parsing a value", 1, 7},
      {"\"abc", "EOF while parsing a string", 1, 4},
      {"tru", "EOF while parsing a value", 1, 3},
      {"trux", "expected ident", 1, 4},
      {"nul", "EOF while parsing a value", 1, 3},
      {"True", "expected value", 1, 1},
      {"01", "invalid number", 1, 2},
      {"-", "EOF while parsing a value", 1, 1},
      {"-x", "invalid number", 1, 2},
      {"1.", "EOF while parsing a value", 1, 2},
      {"1.x", "invalid number", 1, 3},
      {"1e", "EOF while parsing a value", 1, 2},
      {"1e+", "EOF while parsing a value", 1, 3},
      {"1ex", "invalid number", 1, 3},
      {"1e999", "number out of range", 1, 5},
      {"-1e999", "number out of range", 1, 6},
      {"\"a\tb\"", "control character (\\u0000-\\u001F) found while parsing a string", 1, 3},
      {"\"\\x\"", "invalid escape", 1, 3},
      {"\"\\u12G4\"", "invalid escape", 1, 7},
      {"\"\\u12", "EOF while parsing a string", 1, 5},
      {"\"\\uD83D\"", "unexpected end of hex escape", 1, 8},
      {"\"\\uD83Dx", "unexpected end of hex escape", 1, 8},
      {"\"\\uD83D\\n\"", "unexpected end of hex escape", 1, 9},
      {"\"\\uDE00\"", "lone leading surrogate in hex escape", 1, 7},
      {"\"\\uD83D\\u0041\"", "lone leading surrogate in hex escape", 1, 13},
      {"\xef\xbb\xbf{}", "expected value", 1, 1},
      {"x", "expected value", 1, 1},
      {"{\n  \"a\": 1,\n  \"b\" 2\n}", "expected `:`", 3, 7},
      {"[\n1,\n]", "trailing comma", 3, 1},
  };
  for (const auto& c : cases) {
    auto r = parse_json_value_str(c.text);
    ASSERT_FALSE(r.ok()) << c.text;
    EXPECT_EQ(r.error().message(), c.message) << c.text;
    EXPECT_EQ(r.error().line(), c.line) << c.text;
    EXPECT_EQ(r.error().column(), c.column) << c.text;
  }
}

TEST(JsonReaderTest, WhitespaceAroundTheValueIsAccepted) {
  EXPECT_TRUE(parse_json_value_str(" \t\r\n{ \"a\" : [ 1 , 2 ] }  \n").ok());
}

TEST(JsonReaderTest, NumberClasses) {
  auto num = [](std::string_view t) {
    auto r = parse_json_value_str(t);
    EXPECT_TRUE(r.ok()) << t;
    return *r->as_number();
  };
  Number n = num("18446744073709551615");
  EXPECT_EQ(n.kind, Number::Kind::u64);
  EXPECT_EQ(n.u, 18446744073709551615ULL);
  n = num("18446744073709551616");
  EXPECT_EQ(n.kind, Number::Kind::f64);
  EXPECT_EQ(n.f, 18446744073709551616.0);
  n = num("-9223372036854775808");
  EXPECT_EQ(n.kind, Number::Kind::i64);
  EXPECT_EQ(n.i, INT64_MIN);
  n = num("-9223372036854775809");
  EXPECT_EQ(n.kind, Number::Kind::f64);
  n = num("-0");
  EXPECT_EQ(n.kind, Number::Kind::f64);
  EXPECT_TRUE(std::signbit(n.f));
  EXPECT_EQ(num("5.0").kind, Number::Kind::f64);
  EXPECT_EQ(num("5e0").kind, Number::Kind::f64);
  EXPECT_EQ(num("0").kind, Number::Kind::u64);
  EXPECT_EQ(num("-5").i, -5);
  n = num("1e-400");
  EXPECT_EQ(n.kind, Number::Kind::f64);
  EXPECT_EQ(n.f, 0.0);
  EXPECT_EQ(num("0.1").f, 0.1);
  EXPECT_EQ(num("1.7976931348623157e308").f, 1.7976931348623157e308);
  EXPECT_EQ(num("123456789012345678901234567890").f, 1.2345678901234568e29);
  EXPECT_EQ(num("0e99999999999999").f, 0.0);
}

TEST(JsonReaderTest, StringEscapesDecoded) {
  auto r = parse_json_value_str(R"("\"\\\/\b\f\n\r\t\u00e9\uD83D\uDE00\u0000x")");
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(*r->as_string(), std::string("\"\\/\b\f\n\r\t\xc3\xa9\xf0\x9f\x98\x80\0x", 16));
  auto raw = parse_json_value_str("\"caf\xc3\xa9 \xe2\x80\xa8\"");
  ASSERT_TRUE(raw.ok());
  EXPECT_EQ(*raw->as_string(), "caf\xc3\xa9 \xe2\x80\xa8");
}

// The end of a string, an escape in it, a raw control byte and the end of the text, wherever
// they stand relative to the 8-, 16- and 32-byte steps of the scan.
TEST(JsonReaderTest, StringsReadTheSameAtEveryLength) {
  for (std::size_t n = 0; n <= 70; ++n) {
    const std::string plain(n, 'p');
    auto whole = parse_json_value_str("\"" + plain + "\"");
    ASSERT_TRUE(whole.ok()) << n;
    EXPECT_EQ(*whole->as_string(), plain);

    auto escaped = parse_json_value_str("[\"" + plain + "\\n" + plain + "\",1]");
    ASSERT_TRUE(escaped.ok()) << n;
    EXPECT_EQ(*escaped->as_array()->at(0).as_string(), plain + "\n" + plain);

    auto control = parse_json_value_str("\"" + plain + "\x01x\"");
    ASSERT_FALSE(control.ok());
    EXPECT_EQ(control.error().message(), "control character (\\u0000-\\u001F) found while parsing a string");
    EXPECT_EQ(control.error().column(), n + 2);

    auto unterminated = parse_json_value_str("\"" + plain);
    ASSERT_FALSE(unterminated.ok());
    EXPECT_EQ(unterminated.error().message(), "EOF while parsing a string");
    EXPECT_EQ(unterminated.error().column(), n + 1);
  }
}

TEST(JsonReaderTest, StringsRoundTripThroughTheWriter) {
  const std::string samples[] = {std::string("a\0b", 3), "\x01\x1f\x7f", "q\"uo\\te", "\xf0\x9f\x98\x80 \xe2\x80\xa8",
                                 "tab\there and a rather long run of plain characters"};
  for (const auto& s : samples) {
    JsonWriter w;
    w.string(s);
    auto r = parse_json_value_str(w.view());
    ASSERT_TRUE(r.ok()) << w.view();
    EXPECT_EQ(*r->as_string(), s);
  }
}

TEST(JsonReaderTest, DepthLimitAt128) {
  auto nested = [](int n) { return std::string(n, '[') + std::string(n, ']'); };
  EXPECT_TRUE(parse_json_value_str(nested(127)).ok());
  auto r = parse_json_value_str(nested(128));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().text(), "recursion limit exceeded at line 1 column 128");
  std::string objects;
  for (int i = 0; i < 128; ++i) objects += "{\"a\":";
  objects += "1" + std::string(128, '}');
  EXPECT_EQ(parse_json_value_str(objects).error().message(), "recursion limit exceeded");
}

TEST(JsonReaderTest, DuplicateKeysInAFreeTreeKeepTheLastValue) {
  auto r = parse_json_value_str(R"({"a":1,"b":2,"a":3})");
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->to_string(), R"({"a":3,"b":2})");
}

TEST(JsonReaderTest, BytesInputRefusesInvalidUtf8InStrings) {
  TextReader r("\"a\xff\"", true);
  r.eat();
  std::string_view s;
  EXPECT_FALSE(r.parse_string(s));
  EXPECT_EQ(r.error().text(), "invalid unicode code point at line 1 column 4");
}

TEST(JsonReaderTest, SkipValueChecksSyntaxWithoutRecursion) {
  std::string deep(100000, '[');
  deep += std::string(100000, ']');
  TextReader r(deep);
  EXPECT_TRUE(r.skip_value(false));
  EXPECT_TRUE(r.finish());
  TextReader limited(deep);
  EXPECT_FALSE(limited.skip_value(true));
  EXPECT_EQ(limited.error().message(), "recursion limit exceeded");

  TextReader ok(R"({"a":[{"b":"x\"y"},{"c":[1,2.5e3,-0,1e-400,true,false,null]}],"d\u00e9":{}} rest)");
  EXPECT_TRUE(ok.skip_value(false));
  EXPECT_EQ(ok.text().substr(ok.pos()), " rest");

  const ErrorCase bad[] = {
      {"[1,]", "trailing comma", 1, 4},
      {"{\"a\":1,}", "trailing comma", 1, 8},
      {"{\"a\" 1}", "expected `:`", 1, 6},
      {"[1 2]", "expected `,` or `]`", 1, 4},
      {"{\"a\":[1,{\"b\":", "EOF while parsing a value", 1, 13},
      {"[nul]", "expected ident", 1, 5},
      {"{1:2}", "key must be a string", 1, 2},
      {"[\"\\q\"]", "invalid escape", 1, 4},
      {"[01]", "invalid number", 1, 3},
      {"[", "EOF while parsing a list", 1, 1},
      {"{", "EOF while parsing an object", 1, 1},
      // Skipped numbers are held to the float range like numbers that are read.
      {"[1e400]", "number out of range", 1, 6},
      {"{\"a\":[-1e999]}", "number out of range", 1, 12},
      {"{\"\\q\":1}", "invalid escape", 1, 4},
  };
  for (const auto& c : bad) {
    TextReader b(c.text);
    ASSERT_FALSE(b.skip_value(false)) << c.text;
    EXPECT_EQ(b.error().message(), c.message) << c.text;
    EXPECT_EQ(b.error().column(), c.column) << c.text;
  }
}

// A NUL byte where an element or a member name should start is no closing bracket.
TEST(JsonReaderTest, NulByteInsideContainersIsRefusedWhereItStands) {
  const std::pair<std::string, std::string> cases[] = {
      {std::string("[\0]", 3), "expected value at line 1 column 2"},
      {std::string("[1,\0]", 5), "expected value at line 1 column 4"},
      {std::string("{\0}", 3), "key must be a string at line 1 column 2"},
      {std::string("{\"a\":\0}", 7), "expected value at line 1 column 6"},
  };
  for (const auto& [text, error] : cases) {
    TextReader skip(text);
    EXPECT_FALSE(skip.skip_value(true));
    EXPECT_EQ(skip.error().text(), error);
    auto read = parse_json_value_str(text);
    ASSERT_FALSE(read.ok());
    EXPECT_EQ(read.error().text(), error);
  }
}

TEST(JsonErrorTest, TextFormAndSplitting) {
  EXPECT_EQ(JsonError("trailing characters", 1, 8).text(), "trailing characters at line 1 column 8");
  EXPECT_EQ(JsonError("missing field `type`").text(), "missing field `type`");
  JsonError split("bad thing at line 3 column 14");
  EXPECT_EQ(split.message(), "bad thing");
  EXPECT_EQ(split.line(), 3u);
  EXPECT_EQ(split.column(), 14u);
  JsonError kept("at line x column 2");
  EXPECT_EQ(kept.line(), 0u);
}

}  // namespace
}  // namespace vimo::json
