// UTC times and their RFC 3339 text forms.
//
// Written: "YYYY-MM-DDTHH:MM:SS", a fraction of 3, 6 or 9 digits only when the nanoseconds need it,
// and "Z". Read: any RFC 3339 offset (or "Z", "z", "UTC"), "T", "t" or a space between date and
// time, a fraction of any length (digits after the ninth ignored), converted to UTC.
// A leap second is held as second 59 with nanoseconds of 1000000000 or more.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace vimo::json {

struct UtcTime {
  std::int64_t unix_seconds = 0;  // seconds since 1970-01-01T00:00:00Z
  std::uint32_t nanos = 0;        // 0..999999999, or up to 1999999999 within a leap second

  static UtcTime now();
  static UtcTime from_sys(std::chrono::system_clock::time_point t);
  // Saturates: a time beyond the clock's range (about 1678 to 2262) gives its largest or smallest.
  std::chrono::system_clock::time_point to_sys() const;

  friend bool operator==(const UtcTime&, const UtcTime&) = default;
  friend auto operator<=>(const UtcTime&, const UtcTime&) = default;
};

// Builds a time from calendar fields (UTC); no range checks beyond what the caller gives.
UtcTime utc_time_from_fields(int year, unsigned month, unsigned day, unsigned hour, unsigned minute, unsigned second,
                             std::uint32_t nanos = 0);

// Writes the RFC 3339 text (without quotes) into `buf` (room for 40 bytes); returns its length.
std::size_t write_rfc3339(char* buf, const UtcTime& t);
// Appends the RFC 3339 text (without quotes).
void append_rfc3339(std::string& out, const UtcTime& t);
std::string format_rfc3339(const UtcTime& t);

// Parses an RFC 3339 date and time. On failure `error` is set to one of the parser's messages:
// "input contains invalid characters", "premature end of input", "trailing input",
// "input is out of range", "input is not enough for unique date and time",
// "no possible date and time matching input", "bad or unsupported format string".
std::optional<UtcTime> parse_rfc3339(std::string_view text, std::string_view* error);

}  // namespace vimo::json
