#include "shared/json/writer.h"

#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <regex>
#include <string>
#include <type_traits>
#include <vector>

#include <gtest/gtest.h>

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

// The escaping of one character wherever it stands in a longer text: before, inside and after the
// steps of 8, 16 and 32 bytes that plain runs are copied in, as the first or the only special
// character, and with the text written after other output (so the buffer is part full).
TEST(JsonWriterTest, EscapesTheSameAtEveryPlaceOfTheText) {
  const std::string fffd = "\xef\xbf\xbd";
  const struct {
    std::string in;
    std::string out;
  } chars[] = {
      {"\"", "\\\""},      {"\\", "\\\\"},   {"\t", "\\t"}, {"\x01", "\\u0001"},      {std::string(1, '\0'), "\\u0000"},
      {"\x1f", "\\u001f"}, {"\x7f", "\x7f"}, {"/", "/"},    {"\xc3\xa9", "\xc3\xa9"}, {"\xff", fffd},
  };
  for (const auto& c : chars) {
    for (std::size_t before = 0; before <= 40; ++before) {
      for (std::size_t after : {0, 1, 7, 8, 15, 16, 33}) {
        const std::string head(before, 'h');
        const std::string tail(after, 't');
        JsonWriter w;
        w.raw("x");
        w.string(head + c.in + tail);
        ASSERT_EQ(w.view(), "x\"" + head + c.out + tail + "\"") << "before " << before << " after " << after;
      }
    }
  }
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
      {0.1f, "0.1"},
      {1.0f, "1.0"},
      {100.0f, "100.0"},
      {1e12f, "1000000000000.0"},
      {1e13f, "1e+13"},
      {1e-6f, "0.000001"},
      {1e-7f, "1e-7"},
      {-0.0f, "-0.0"},
      {0.0f, "0.0"},
      {12.25f, "12.25"},
      {1.5e-7f, "1.5e-7"},
      {std::numeric_limits<float>::max(), "3.4028235e+38"},
      {-2.5f, "-2.5"},
      {std::nanf(""), "null"},
      {std::numeric_limits<float>::infinity(), "null"},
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
      {1e16, "1e+16"},        {1e15, "1000000000000000.0"},
      {1e-6, "1e-6"},         {1e-5, "0.00001"},
      {1e-300, "1e-300"},     {0.1, "0.1"},
      {-0.0, "-0.0"},         {5.0, "5.0"},
      {123.456, "123.456"},   {1.8446744073709552e19, "1.8446744073709552e+19"},
      {std::nan(""), "null"},
  };
  for (const auto& c : cases) {
    JsonWriter w;
    w.f64(c.v);
    EXPECT_EQ(w.view(), c.out);
  }
}

// Checks one written float against the form rules: it reads back as the same value; no digit
// string one digit shorter does; the plain form exactly for first-digit exponents E within
// [plain_min, plain_max], the exponent form ("e", a sign, E without leading zeros) outside.
template <class F>
void expect_float_form(F v, const std::string& text, int plain_min, int plain_max) {
  SCOPED_TRACE(::testing::Message() << "written as " << text);
  static const std::regex plain(R"(-?(0|[1-9][0-9]*)\.([0-9]+))");
  static const std::regex exponent(R"(-?([1-9])(\.([0-9]*[1-9]))?e([+-])([1-9][0-9]*))");
  std::smatch m;
  std::string digits;
  int e = 0;
  if (std::regex_match(text, m, exponent)) {
    digits = m[1].str() + m[3].str();
    e = std::stoi(m[5].str()) * (m[4] == "-" ? -1 : 1);
    EXPECT_TRUE(e < plain_min || e > plain_max) << "exponent form within the plain bounds";
  } else {
    ASSERT_TRUE(std::regex_match(text, m, plain)) << "neither form";
    std::string whole = m[1].str(), frac = m[2].str();
    if (frac != "0") {
      EXPECT_NE(frac.back(), '0') << "trailing zero";
    }
    std::string all = whole + frac;
    std::size_t lead = all.find_first_not_of('0');
    ASSERT_NE(lead, std::string::npos);
    e = static_cast<int>(whole == "0" ? 0 : whole.size()) - 1 - static_cast<int>(whole == "0" ? lead - 1 : 0);
    digits = all.substr(lead);
    while (digits.size() > 1 && digits.back() == '0') digits.pop_back();
    EXPECT_TRUE(e >= plain_min && e <= plain_max) << "plain form outside the plain bounds";
  }
  F back{};
  const char* b = text.data() + (text[0] == '-' ? 1 : 0);
  auto res = std::from_chars(b, text.data() + text.size(), back);
  ASSERT_EQ(res.ec, std::errc());
  EXPECT_EQ(back, std::fabs(v));
  EXPECT_EQ(text[0] == '-', std::signbit(v));
  if (digits.size() > 1) {
    std::uint64_t d = std::stoull(digits.substr(0, digits.size() - 1));
    for (std::uint64_t shorter : {d, d + 1}) {
      // shorter has one digit less than digits (or as many, after a carry), at the same scale.
      std::string t = std::to_string(shorter) + "e" + std::to_string(e - static_cast<int>(digits.size()) + 2);
      F c{};
      std::from_chars(t.data(), t.data() + t.size(), c);
      EXPECT_NE(c, std::fabs(v)) << t << " is shorter and reads back the same";
    }
  }
}

TEST(JsonWriterTest, FloatFormsAreShortestAndFollowTheLayoutRules) {
  std::uint64_t state = 0x9E3779B97F4A7C15ULL;
  auto next = [&] {
    state ^= state << 13;
    state ^= state >> 7;
    state ^= state << 17;
    return state;
  };
  std::vector<float> floats = {std::numeric_limits<float>::denorm_min(),
                               std::numeric_limits<float>::min(),
                               std::numeric_limits<float>::max(),
                               1e-6f,
                               9.999999e-7f,
                               1e12f,
                               9.999999e12f,
                               1e13f,
                               1.8446744e19f,
                               0.3f,
                               16777216.0f,
                               16777217.0f};
  std::vector<double> doubles = {std::numeric_limits<double>::denorm_min(),
                                 std::numeric_limits<double>::min(),
                                 std::numeric_limits<double>::max(),
                                 1e-5,
                                 9.999999999999999e-6,
                                 1e15,
                                 9.999999999999998e15,
                                 1e16,
                                 18446744073709551616.0,
                                 0.3,
                                 5e-324,
                                 1e300};
  for (int i = 0; i < 20000; ++i) {
    std::uint64_t bits = next();
    std::uint32_t b32 = static_cast<std::uint32_t>(bits);
    float f;
    std::memcpy(&f, &b32, 4);
    double d;
    std::memcpy(&d, &bits, 8);
    if (std::isfinite(f)) floats.push_back(f);
    if (std::isfinite(d)) doubles.push_back(d);
    // Values of everyday size too.
    floats.push_back(static_cast<float>(bits % 100000) / 1000.0f);
    doubles.push_back(static_cast<double>(bits % 10000000) / 10000.0);
  }
  auto check_all = [](const auto& values, int plain_min, int plain_max) {
    for (auto v : values) {
      if (v == 0) continue;
      JsonWriter w;
      std::string formatted;
      if constexpr (std::is_same_v<decltype(v), float>) {
        w.f32(v);
        formatted = format_f32(v);
      } else {
        w.f64(v);
        formatted = format_f64(v);
      }
      ASSERT_NO_FATAL_FAILURE(expect_float_form(v, std::string(w.view()), plain_min, plain_max));
      EXPECT_EQ(formatted, w.view());
    }
  };
  check_all(floats, -6, 12);
  check_all(doubles, -5, 15);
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

// Every digit count, at both ends of each power of ten, signed and unsigned.
TEST(JsonWriterTest, IntegersAtEveryDigitCount) {
  std::uint64_t power = 1;
  for (int digits = 1; digits <= 20; ++digits) {
    const std::uint64_t last = digits == 20 ? std::numeric_limits<std::uint64_t>::max() : power * 10 - 1;
    for (std::uint64_t v : {power, power + 1, last}) {
      JsonWriter w;
      w.u64(v);
      EXPECT_EQ(w.view(), std::to_string(v));
      if (v <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
        auto i = static_cast<std::int64_t>(v);
        JsonWriter n;
        n.i64(-i);
        n.raw(',');
        n.i64(i);
        EXPECT_EQ(n.view(), "-" + std::to_string(v) + "," + std::to_string(v));
      }
    }
    if (digits < 20) power *= 10;
  }
  JsonWriter zero;
  zero.i64(0);
  zero.u64(9);
  EXPECT_EQ(zero.view(), "09");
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
  EXPECT_EQ(w.view(), R"({"a":null,"q":"say \"hi\"","s":"x","b":true,"u16":65535,"u32":4294967295,"i32":-5,)"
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
