#include "shared/json/writer.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "shared/json/value.h"

namespace vimo::json {
namespace {

std::string escaped(std::string_view s) {
  JsonWriter w;
  w.string(s);
  return w.take();
}

TEST(JsonWriterTest, EscapesExactlyTheControlQuoteAndBackslashBytes) {
  struct Case {
    std::string in;
    std::string out;
  } cases[] = {
      {"a\"b\\c\td\x01", R"("a\"b\\c\td\u0001")"},
      {"\b\f\n\r", R"("\b\f\n\r")"},
      {"\x0b\x1f\x00", std::string(R"("\u000b\u001f\u0000")")},
      {"/\x7f\xc3\xa9", "\"/\x7f\xc3\xa9\""},
      {"\xe2\x80\xa8\xe2\x80\xa9", "\"\xe2\x80\xa8\xe2\x80\xa9\""},
      {"\xf0\x9f\x98\x80 long enough to use the word scan", "\"\xf0\x9f\x98\x80 long enough to use the word scan\""},
      {"", "\"\""},
  };
  cases[2].in = std::string("\x0b\x1f\x00", 3);
  for (const auto& c : cases) EXPECT_EQ(escaped(c.in), c.out) << c.in;
}

TEST(JsonWriterTest, InvalidUtf8BecomesReplacementCharacters) {
  const std::string fffd = "\xef\xbf\xbd";
  struct Case {
    std::string in;
    std::string out;
  } cases[] = {
      {"\xff", fffd},
      {"a\xc3", "a" + fffd},
      {"\xe2\x82x", fffd + "x"},
      {"\xed\xa0\x80", fffd + fffd + fffd},  // an encoded surrogate
      {"\xf0\x9f\x98!", fffd + "!"},
      {"\xc0\xaf", fffd + fffd},  // overlong
      {"ok \xf4\x90\x80\x80 tail of the text", "ok " + fffd + fffd + fffd + fffd + " tail of the text"},
  };
  for (const auto& c : cases) EXPECT_EQ(escaped(c.in), "\"" + c.out + "\"");
}

TEST(JsonWriterTest, F32Forms) {
  struct Case {
    float v;
    const char* out;
  } cases[] = {
      {0.1f, "0.1"}, {1.0f, "1.0"}, {100.0f, "100.0"}, {1e12f, "1000000000000.0"}, {1e13f, "1e+13"},
      {1e-6f, "0.000001"}, {1e-7f, "1e-7"}, {-0.0f, "-0.0"}, {0.0f, "0.0"}, {12.25f, "12.25"},
      {1.5e-7f, "1.5e-7"}, {std::numeric_limits<float>::max(), "3.4028235e+38"}, {-2.5f, "-2.5"},
      {std::nanf(""), "null"}, {std::numeric_limits<float>::infinity(), "null"},
  };
  for (const auto& c : cases) {
    JsonWriter w;
    w.f32(c.v);
    EXPECT_EQ(w.view(), c.out);
  }
}

TEST(JsonWriterTest, F64Forms) {
  struct Case {
    double v;
    const char* out;
  } cases[] = {
      {1e16, "1e+16"}, {1e15, "1000000000000000.0"}, {1e-6, "1e-6"}, {1e-5, "0.00001"},
      {1e-300, "1e-300"}, {0.1, "0.1"}, {-0.0, "-0.0"}, {5.0, "5.0"}, {123.456, "123.456"},
      {1.8446744073709552e19, "1.8446744073709552e+19"}, {std::nan(""), "null"},
  };
  for (const auto& c : cases) {
    JsonWriter w;
    w.f64(c.v);
    EXPECT_EQ(w.view(), c.out);
  }
}

TEST(JsonWriterTest, IntegersInFullDecimal) {
  JsonWriter w;
  w.u64(18446744073709551615ULL);
  w.raw(',');
  w.i64(-2147483648LL);
  w.raw(',');
  w.u64(0);
  w.raw(',');
  w.i64(std::numeric_limits<std::int64_t>::min());
  EXPECT_EQ(w.view(), "18446744073709551615,-2147483648,0,-9223372036854775808");
}

TEST(JsonWriterTest, MemberWritersSeparateAndNeverAddSpace) {
  JsonWriter w;
  ObjectWriter o(w);
  write_optional_string_field(o, "a", std::nullopt);
  write_optional_string_field(o, "q", std::string("say \"hi\""));
  write_string_field(o, "s", "x");
  write_bool_field(o, "b", true);
  write_u16_field(o, "u16", 65535);
  write_u32_field(o, "u32", 4294967295u);
  write_i32_field(o, "i32", -5);
  write_f32_field(o, "f", 1.0f);
  write_opt_u8_field(o, "o8", std::nullopt);
  write_opt_u32_field(o, "o32", 7u);
  write_datetime_field(o, "t", utc_time_from_fields(2026, 12, 14, 13, 13, 6, 500000000));
  write_opt_datetime_field(o, "ot", std::nullopt);
  write_string_list_field(o, "l", {"a", "b"});
  write_string_list_field(o, "e", {});
  o.end();
  EXPECT_EQ(w.view(),
            R"({"a":null,"q":"say \"hi\"","s":"x","b":true,"u16":65535,"u32":4294967295,"i32":-5,)"
            R"("f":1.0,"o8":null,"o32":7,"t":"2026-12-14T13:13:06.500Z","ot":null,"l":["a","b"],"e":[]})");
}

TEST(JsonWriterTest, EmptyObjectAndTagFirst) {
  JsonWriter w;
  {
    ObjectWriter o(w);
    o.end();
  }
  ObjectWriter o(w);
  write_type_tag(o, "type", "upgrade_to_persistent");
  o.end();
  EXPECT_EQ(w.view(), R"({}{"type":"upgrade_to_persistent"})");
}

TEST(JsonValueWriteTest, ObjectKeysSortedAndNumbersAsHeld) {
  auto v = parse_json_value_str(R"({"b":1,"a":[-2,2.5,null,true,"x"],"c":{"z":1e400,"y":-0}})");
  ASSERT_FALSE(v.ok());  // 1e400 is out of range
  auto v2 = parse_json_value_str(R"({"b":1,"a":[-2,2.5,null,true,"x"],"c":{"z":1e300,"y":-0}})");
  ASSERT_TRUE(v2.ok());
  EXPECT_EQ(v2->to_string(), R"({"a":[-2,2.5,null,true,"x"],"b":1,"c":{"y":-0.0,"z":1e+300}})");
}

}  // namespace
}  // namespace vimo::json
