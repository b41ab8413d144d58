#include "shared/json/rfc3339.h"

namespace vimo::json {
namespace {

constexpr std::string_view kInvalid = "input contains invalid characters";
constexpr std::string_view kTooShort = "premature end of input";
constexpr std::string_view kTooLong = "trailing input";
constexpr std::string_view kOutOfRange = "input is out of range";

// Days since 1970-01-01 of a proleptic Gregorian date (Howard Hinnant's algorithm).
std::int64_t days_from_civil(std::int64_t y, unsigned m, unsigned d) {
  y -= m <= 2;
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

void civil_from_days(std::int64_t z, std::int64_t& y, unsigned& m, unsigned& d) {
  z += 719468;
  const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const unsigned doe = static_cast<unsigned>(z - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  y = static_cast<std::int64_t>(yoe) + era * 400;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  d = doy - (153 * mp + 2) / 5 + 1;
  m = mp < 10 ? mp + 3 : mp - 9;
  y += m <= 2;
}

bool is_leap(std::int64_t y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

unsigned days_in_month(std::int64_t y, unsigned m) {
  static constexpr unsigned kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return m == 2 && is_leap(y) ? 29 : kDays[m - 1];
}

inline char* put2(char* p, unsigned v) {
  p[0] = static_cast<char>('0' + v / 10);
  p[1] = static_cast<char>('0' + v % 10);
  return p + 2;
}

inline char* put_digits(char* p, std::uint64_t v, int width) {
  for (int i = width - 1; i >= 0; --i) {
    p[i] = static_cast<char>('0' + v % 10);
    v /= 10;
  }
  return p + width;
}

// A cursor over the text with the parser's failure texts.
struct Cursor {
  std::string_view s;
  std::size_t i = 0;
  std::string_view err;

  bool at_end() const { return i >= s.size(); }
  bool fail(std::string_view e) {
    err = e;
    return false;
  }
  // Exactly n digits.
  bool digits(int n, unsigned& out) {
    out = 0;
    for (int k = 0; k < n; ++k) {
      if (at_end()) return fail(kTooShort);
      char c = s[i];
      if (c < '0' || c > '9') return fail(kInvalid);
      out = out * 10 + static_cast<unsigned>(c - '0');
      ++i;
    }
    return true;
  }
  bool expect(char c) {
    if (at_end()) return fail(kTooShort);
    if (s[i] != c) return fail(kInvalid);
    ++i;
    return true;
  }
};

}  // namespace

UtcTime UtcTime::now() { return from_sys(std::chrono::system_clock::now()); }

UtcTime UtcTime::from_sys(std::chrono::system_clock::time_point t) {
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
  std::int64_t secs = ns / 1000000000;
  std::int64_t rem = ns % 1000000000;
  if (rem < 0) {
    rem += 1000000000;
    secs -= 1;
  }
  return UtcTime{secs, static_cast<std::uint32_t>(rem)};
}

std::chrono::system_clock::time_point UtcTime::to_sys() const {
  using Tp = std::chrono::system_clock::time_point;
  using Duration = Tp::duration;
  // Whole seconds the clock's range holds on either side, one kept back for the fraction.
  constexpr std::int64_t kMaxSeconds = std::chrono::duration_cast<std::chrono::seconds>(Duration::max()).count() - 1;
  constexpr std::int64_t kMinSeconds = std::chrono::duration_cast<std::chrono::seconds>(Duration::min()).count() + 1;
  if (unix_seconds > kMaxSeconds) return Tp::max();
  if (unix_seconds < kMinSeconds) return Tp::min();
  std::uint32_t n = nanos >= 1000000000 ? 999999999 : nanos;
  return Tp(std::chrono::duration_cast<Duration>(std::chrono::seconds(unix_seconds)) +
            std::chrono::duration_cast<Duration>(std::chrono::nanoseconds(n)));
}

UtcTime utc_time_from_fields(int year, unsigned month, unsigned day, unsigned hour, unsigned minute, unsigned second,
                             std::uint32_t nanos) {
  std::int64_t days = days_from_civil(year, month, day);
  return UtcTime{days * 86400 + hour * 3600 + minute * 60 + second, nanos};
}

std::size_t write_rfc3339(char* buf, const UtcTime& t) {
  std::int64_t days = t.unix_seconds / 86400;
  std::int64_t sod = t.unix_seconds % 86400;
  if (sod < 0) {
    sod += 86400;
    days -= 1;
  }
  std::int64_t y;
  unsigned m, d;
  civil_from_days(days, y, m, d);
  char* p = buf;
  if (y >= 0 && y <= 9999) {
    p = put_digits(p, static_cast<std::uint64_t>(y), 4);
  } else {
    // Outside four digits: a sign and the digits.
    *p++ = y < 0 ? '-' : '+';
    std::uint64_t a = y < 0 ? 0 - static_cast<std::uint64_t>(y) : static_cast<std::uint64_t>(y);
    int width = 4;
    for (std::uint64_t x = a / 10000; x != 0; x /= 10) ++width;
    p = put_digits(p, a, width);
  }
  *p++ = '-';
  p = put2(p, m);
  *p++ = '-';
  p = put2(p, d);
  *p++ = 'T';
  unsigned secs = static_cast<unsigned>(sod);
  std::uint32_t nanos = t.nanos;
  unsigned sec = secs % 60;
  if (nanos >= 1000000000) {
    nanos -= 1000000000;
    sec += 1;  // the leap second shows as :60
  }
  p = put2(p, secs / 3600);
  *p++ = ':';
  p = put2(p, secs / 60 % 60);
  *p++ = ':';
  p = put2(p, sec);
  if (nanos != 0) {
    *p++ = '.';
    if (nanos % 1000000 == 0) {
      p = put_digits(p, nanos / 1000000, 3);
    } else if (nanos % 1000 == 0) {
      p = put_digits(p, nanos / 1000, 6);
    } else {
      p = put_digits(p, nanos, 9);
    }
  }
  *p++ = 'Z';
  return static_cast<std::size_t>(p - buf);
}

void append_rfc3339(std::string& out, const UtcTime& t) {
  char buf[40];
  out.append(buf, write_rfc3339(buf, t));
}

std::string format_rfc3339(const UtcTime& t) {
  std::string out;
  out.reserve(32);
  append_rfc3339(out, t);
  return out;
}

std::optional<UtcTime> parse_rfc3339(std::string_view text, std::string_view* error) {
  Cursor c{text, 0, {}};
  auto failed = [&]() -> std::optional<UtcTime> {
    if (error) *error = c.err;
    return std::nullopt;
  };
  unsigned year, month, day, hour, minute, second;
  if (!c.digits(4, year) || !c.expect('-') || !c.digits(2, month) || !c.expect('-') || !c.digits(2, day)) {
    return failed();
  }
  if (c.at_end()) {
    c.err = kTooShort;
    return failed();
  }
  char sep = c.s[c.i];
  if (sep != 'T' && sep != 't' && sep != ' ') {
    c.err = kInvalid;
    return failed();
  }
  ++c.i;
  if (!c.digits(2, hour) || !c.expect(':') || !c.digits(2, minute) || !c.expect(':') || !c.digits(2, second)) {
    return failed();
  }
  std::uint32_t nanos = 0;
  if (!c.at_end() && c.s[c.i] == '.') {
    ++c.i;
    int count = 0;
    std::uint32_t scale = 100000000;
    while (!c.at_end() && c.s[c.i] >= '0' && c.s[c.i] <= '9') {
      if (count < 9) {
        nanos += static_cast<std::uint32_t>(c.s[c.i] - '0') * scale;
        scale /= 10;
      }
      ++count;
      ++c.i;
    }
    if (count == 0) {
      c.err = c.at_end() ? kTooShort : kInvalid;
      return failed();
    }
  }
  if (c.at_end()) {
    c.err = kTooShort;
    return failed();
  }
  std::int64_t offset_secs = 0;
  char o = c.s[c.i];
  if (o == 'Z' || o == 'z') {
    ++c.i;
  } else if (o == 'U' || o == 'u') {
    std::string_view rest = c.s.substr(c.i);
    auto lower = [](char ch) { return static_cast<char>(ch >= 'A' && ch <= 'Z' ? ch + 32 : ch); };
    if (rest.size() < 3) {
      c.err = kTooShort;
      return failed();
    }
    if (lower(rest[1]) != 't' || lower(rest[2]) != 'c') {
      c.err = kInvalid;
      return failed();
    }
    c.i += 3;
  } else if (o == '+' || o == '-') {
    ++c.i;
    unsigned oh, om;
    if (!c.digits(2, oh)) return failed();
    if (!c.at_end() && c.s[c.i] == ':') ++c.i;
    if (!c.digits(2, om)) return failed();
    if (oh > 23 || om > 59) {
      c.err = kOutOfRange;
      return failed();
    }
    offset_secs = static_cast<std::int64_t>(oh) * 3600 + om * 60;
    if (o == '-') offset_secs = -offset_secs;
  } else {
    c.err = kInvalid;
    return failed();
  }
  if (!c.at_end()) {
    c.err = kTooLong;
    return failed();
  }
  if (month < 1 || month > 12 || day < 1 || day > 31 || hour > 23 || minute > 59 || second > 60) {
    c.err = kOutOfRange;
    return failed();
  }
  if (day > days_in_month(year, month)) {
    c.err = kOutOfRange;
    return failed();
  }
  if (second == 60) {
    second = 59;
    nanos += 1000000000;
  }
  UtcTime t = utc_time_from_fields(static_cast<int>(year), month, day, hour, minute, second, nanos);
  t.unix_seconds -= offset_secs;
  return t;
}

}  // namespace vimo::json
