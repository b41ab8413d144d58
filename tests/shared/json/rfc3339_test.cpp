#include "shared/json/rfc3339.h"

#include <cstdint>

#include <gtest/gtest.h>

namespace vimo::json {
namespace {

TEST(Rfc3339Test, WritesUtcWithTheShortestFractionGroup) {
  struct Case {
    unsigned second;
    std::uint32_t nanos;
    const char* out;
  } cases[] = {
      {6, 0, "2026-12-14T13:13:06Z"},
      {6, 500000000, "2026-12-14T13:13:06.500Z"},
      {6, 250000000, "2026-12-14T13:13:06.250Z"},
      {6, 123456000, "2026-12-14T13:13:06.123456Z"},
      {6, 1, "2026-12-14T13:13:06.000000001Z"},
      {59, 1000000000, "2026-12-14T13:13:60Z"},
      {59, 1500000000, "2026-12-14T13:13:60.500Z"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(format_rfc3339(utc_time_from_fields(2026, 12, 14, 13, 13, c.second, c.nanos)), c.out);
  }
  EXPECT_EQ(format_rfc3339(UtcTime{0, 0}), "1970-01-01T00:00:00Z");
  EXPECT_EQ(format_rfc3339(UtcTime{-1, 0}), "1969-12-31T23:59:59Z");
  EXPECT_EQ(format_rfc3339(utc_time_from_fields(2024, 2, 29, 23, 59, 59)), "2024-02-29T23:59:59Z");
}

TEST(Rfc3339Test, ReadsOffsetsSeparatorsAndFractions) {
  const UtcTime base = utc_time_from_fields(2026, 12, 14, 13, 13, 6);
  struct Case {
    const char* in;
    UtcTime want;
  } cases[] = {
      {"2026-12-14T13:13:06Z", base},
      {"2026-12-14t13:13:06z", base},
      {"2026-12-14 14:13:06+01:00", base},
      {"2026-12-14T14:13:06+0100", base},
      {"2026-12-14T11:43:06-01:30", base},
      {"2026-12-14T13:13:06UTC", base},
      {"2026-12-14T13:13:06utc", base},
      {"2026-12-14T13:13:06.5Z", UtcTime{base.unix_seconds, 500000000}},
      {"2026-12-14T13:13:06.1234567891234Z", UtcTime{base.unix_seconds, 123456789}},
      {"2016-12-31T23:59:60Z", UtcTime{utc_time_from_fields(2016, 12, 31, 23, 59, 59).unix_seconds, 1000000000}},
      {"2026-12-15T00:13:06+11:00", base},
  };
  for (const auto& c : cases) {
    std::string_view err;
    auto t = parse_rfc3339(c.in, &err);
    ASSERT_TRUE(t.has_value()) << c.in << ": " << err;
    EXPECT_EQ(*t, c.want) << c.in;
  }
}

TEST(Rfc3339Test, RefusesWithTheParserTexts) {
  struct Case {
    const char* in;
    const char* err;
  } cases[] = {
      {"2026-12-14T13:13:06", "premature end of input"},
      {"2026-12-14", "premature end of input"},
      {"2026-12-14T13:13:06Zjunk", "trailing input"},
      {"2026-12-14X13:13:06Z", "input contains invalid characters"},
      {"2026/12/14T13:13:06Z", "input contains invalid characters"},
      {"2026-13-14T13:13:06Z", "input is out of range"},
      {"2026-02-30T13:13:06Z", "input is out of range"},
      {"2026-12-14T24:00:00Z", "input is out of range"},
      {"2026-12-14T13:13:06+24:00", "input is out of range"},
      {"2026-12-14T13:13:06.Z", "input contains invalid characters"},
      {"", "premature end of input"},
  };
  for (const auto& c : cases) {
    std::string_view err;
    EXPECT_FALSE(parse_rfc3339(c.in, &err).has_value()) << c.in;
    EXPECT_EQ(err, c.err) << c.in;
  }
}

TEST(Rfc3339Test, RoundTrip) {
  for (std::uint32_t nanos : {0u, 1000000u, 1000u, 7u, 999999999u}) {
    UtcTime t{1781442786, nanos};
    std::string_view err;
    EXPECT_EQ(parse_rfc3339(format_rfc3339(t), &err), t);
  }
}

// The clock holds about 1678 to 2262; times beyond it saturate instead of overflowing.
TEST(Rfc3339Test, ToSysSaturatesOutsideTheClocksRange) {
  using Tp = std::chrono::system_clock::time_point;
  std::string_view err;
  for (const char* text : {"9999-12-31T23:59:59.999999999Z", "2612-01-01T00:00:00Z", "2262-04-12T00:00:00Z"}) {
    auto t = parse_rfc3339(text, &err);
    ASSERT_TRUE(t) << text;
    EXPECT_EQ(t->to_sys(), Tp::max()) << text;
  }
  EXPECT_EQ(utc_time_from_fields(1, 1, 1, 0, 0, 0).to_sys(), Tp::min());
  EXPECT_EQ((UtcTime{INT64_MAX, 999999999}.to_sys()), Tp::max());
  EXPECT_EQ((UtcTime{INT64_MIN, 0}.to_sys()), Tp::min());
  // Inside the range nothing changes.
  const UtcTime inside = utc_time_from_fields(2262, 4, 11, 0, 0, 0, 5);
  EXPECT_EQ(UtcTime::from_sys(inside.to_sys()), inside);
  EXPECT_EQ(UtcTime::from_sys((UtcTime{-1, 0}).to_sys()), (UtcTime{-1, 0}));
}

}  // namespace
}  // namespace vimo::json
