#include "shared/json/writer.h"

#include <charconv>
#include <cmath>
#include <new>
#include <type_traits>

#include "shared/base/utf8.h"
#include "shared/json/string_scan.h"

namespace vimo::json {
namespace {

// 0: copy as is; 'u': \u00XX; 'x': a byte of a multi-byte character (validated); else the letter
// that follows the backslash.
constexpr auto kEscape = [] {
  struct Table {
    char v[256];
  } t{};
  for (int i = 0; i < 0x20; ++i) t.v[i] = 'u';
  t.v[0x08] = 'b';
  t.v[0x09] = 't';
  t.v[0x0A] = 'n';
  t.v[0x0C] = 'f';
  t.v[0x0D] = 'r';
  t.v['"'] = '"';
  t.v['\\'] = '\\';
  for (int i = 0x80; i < 0x100; ++i) t.v[i] = 'x';
  return t;
}();

constexpr char kHex[] = "0123456789abcdef";

constexpr char kDigitPairs[] =
    "00010203040506070809101112131415161718192021222324252627282930313233343536373839"
    "40414243444546474849505152535455565758596061626364656667686970717273747576777879"
    "8081828384858687888990919293949596979899";

// The number of decimal digits of v (1 for 0).
inline std::size_t decimal_digits(std::uint64_t v) {
  std::size_t n = 1;
  for (;;) {
    if (v < 10) return n;
    if (v < 100) return n + 1;
    if (v < 1000) return n + 2;
    if (v < 10000) return n + 3;
    v /= 10000;
    n += 4;
  }
}

// Writes the decimal digits of v into the end of buf[20]; returns the first digit.
inline char* u64_digits(char* end, std::uint64_t v) {
  char* p = end;
  while (v >= 100) {
    unsigned i = static_cast<unsigned>(v % 100) * 2;
    v /= 100;
    p -= 2;
    p[0] = kDigitPairs[i];
    p[1] = kDigitPairs[i + 1];
  }
  if (v >= 10) {
    unsigned i = static_cast<unsigned>(v) * 2;
    p -= 2;
    p[0] = kDigitPairs[i];
    p[1] = kDigitPairs[i + 1];
  } else {
    *--p = static_cast<char>('0' + v);
  }
  return p;
}

// Digits and decimal exponent of the shortest round-trip form, laid out by the rules of the
// float forms: plain between the exponent bounds, exponent form outside. Writes into out (room
// for 64 bytes); returns the length, or 0 when the value is not finite.
template <typename F>
std::size_t format_shortest(char* out, F v, int plain_min, int plain_max) {
  if (!std::isfinite(v)) return 0;
  char* o = out;
  if (std::signbit(v)) *o++ = '-';
  if (v == 0) {
    std::memcpy(o, "0.0", 3);
    return static_cast<std::size_t>(o + 3 - out);
  }
  char buf[48];
  auto res = std::to_chars(buf, buf + sizeof buf, std::fabs(v), std::chars_format::scientific);
  const char* end = res.ptr;
  const char* e = buf;
  while (*e != 'e') ++e;
  char digits[24];
  std::size_t n = 0;
  for (const char* q = buf; q < e; ++q) {
    if (*q != '.') digits[n++] = *q;
  }
  while (n > 1 && digits[n - 1] == '0') --n;
  int exp = 0;
  const char* ep = e + 1;
  bool neg = *ep == '-';
  if (*ep == '-' || *ep == '+') ++ep;
  for (; ep < end; ++ep) exp = exp * 10 + (*ep - '0');
  if (neg) exp = -exp;
  const int ni = static_cast<int>(n);
  if (exp >= plain_min && exp <= plain_max) {
    if (exp >= ni - 1) {
      std::memcpy(o, digits, n);
      o += n;
      std::memset(o, '0', static_cast<std::size_t>(exp - (ni - 1)));
      o += exp - (ni - 1);
      std::memcpy(o, ".0", 2);
      o += 2;
    } else if (exp < 0) {
      *o++ = '0';
      *o++ = '.';
      std::memset(o, '0', static_cast<std::size_t>(-exp - 1));
      o += -exp - 1;
      std::memcpy(o, digits, n);
      o += n;
    } else {
      std::size_t whole = static_cast<std::size_t>(exp + 1);
      std::memcpy(o, digits, whole);
      o += whole;
      *o++ = '.';
      std::memcpy(o, digits + whole, n - whole);
      o += n - whole;
    }
  } else {
    *o++ = digits[0];
    if (n > 1) {
      *o++ = '.';
      std::memcpy(o, digits + 1, n - 1);
      o += n - 1;
    }
    *o++ = 'e';
    *o++ = exp < 0 ? '-' : '+';
    char tmp[20];
    char* d = u64_digits(tmp + 20, static_cast<std::uint64_t>(exp < 0 ? -exp : exp));
    std::memcpy(o, d, static_cast<std::size_t>(tmp + 20 - d));
    o += tmp + 20 - d;
  }
  return static_cast<std::size_t>(o - out);
}

// The float forms: the plain form for a first digit's decimal exponent E within these bounds,
// the exponent form outside them.
template <typename F>
std::size_t format_float(char* out, F v) {
  if constexpr (std::is_same_v<F, float>) {
    return format_shortest(out, v, -6, 12);
  } else {
    return format_shortest(out, v, -5, 15);
  }
}

template <typename F>
bool append_float(std::string& out, F v) {
  char buf[64];
  std::size_t n = format_float(buf, v);
  out.append(buf, n);
  return n != 0;
}

template <typename F>
void write_float(JsonWriter& w, F v) {
  std::size_t n = format_float(w.room(64), v);
  if (n == 0) {
    w.null();
    return;
  }
  w.advance(n);
}

// The escaping core over any sink with append(const char*, size_t).
template <class Sink>
void escape_into(Sink& out, std::string_view s) {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const auto* end = p + s.size();
  const auto* run = p;
  auto flush = [&](const unsigned char* upto) {
    if (upto > run) out.append(reinterpret_cast<const char*>(run), static_cast<std::size_t>(upto - run));
  };
  while (p < end) {
    p = reinterpret_cast<const unsigned char*>(
        find_stop<StopAt::kSpecialOrHigh>(reinterpret_cast<const char*>(p), reinterpret_cast<const char*>(end)));
    if (p == end) break;
    char e = kEscape.v[*p];
    if (e == 'x') {
      std::size_t bad = 0;
      std::size_t n = utf8_char_length(p, end, bad);
      if (n != 0) {
        p += n;  // valid: stays part of the run
        continue;
      }
      flush(p);
      out.append("\xEF\xBF\xBD", 3);
      p += bad;
      run = p;
      continue;
    }
    flush(p);
    if (e == 'u') {
      char u[6] = {'\\', 'u', '0', '0', kHex[*p >> 4], kHex[*p & 0xF]};
      out.append(u, 6);
    } else {
      char two[2] = {'\\', e};
      out.append(two, 2);
    }
    ++p;
    run = p;
  }
  flush(p);
}

}  // namespace

void append_u64(std::string& out, std::uint64_t v) {
  char buf[20];
  char* p = u64_digits(buf + 20, v);
  out.append(p, static_cast<std::size_t>(buf + 20 - p));
}

bool append_f32(std::string& out, float v) { return append_float(out, v); }
bool append_f64(std::string& out, double v) { return append_float(out, v); }

std::string format_f32(float v) {
  std::string s;
  if (!append_f32(s, v)) s = "null";
  return s;
}
std::string format_f64(double v) {
  std::string s;
  if (!append_f64(s, v)) s = "null";
  return s;
}

void append_json_string(std::string& out, std::string_view text) {
  out.push_back('"');
  escape_into(out, text);
  out.push_back('"');
}

JsonWriter::~JsonWriter() { std::free(p_); }

void JsonWriter::grow_to(std::size_t need) {
  std::size_t cap = cap_ < 64 ? 64 : cap_;
  while (cap < need) cap *= 2;
  void* q = std::realloc(p_, cap);
  if (!q) throw std::bad_alloc();
  p_ = static_cast<char*>(q);
  cap_ = cap;
}

void JsonWriter::shrink_if_above(std::size_t limit) {
  if (cap_ > limit) {
    std::free(p_);
    p_ = nullptr;
    n_ = cap_ = 0;
  }
}

void JsonWriter::u64(std::uint64_t v) {
  // The digits go straight into the buffer, written from their end.
  char* d = room(20);
  std::size_t n = decimal_digits(v);
  u64_digits(d + n, v);
  advance(n);
}

void JsonWriter::i64(std::int64_t v) {
  char* d = room(21);
  std::uint64_t magnitude = v < 0 ? 0 - static_cast<std::uint64_t>(v) : static_cast<std::uint64_t>(v);
  std::size_t sign = v < 0 ? 1 : 0;
  d[0] = '-';  // overwritten by the first digit when there is no sign
  std::size_t n = decimal_digits(magnitude);
  u64_digits(d + sign + n, magnitude);
  advance(sign + n);
}

void JsonWriter::f32(float v) { write_float(*this, v); }
void JsonWriter::f64(double v) { write_float(*this, v); }

void JsonWriter::time(const UtcTime& t) {
  char* p = room(48);
  p[0] = '"';
  std::size_t n = write_rfc3339(p + 1, t);
  p[n + 1] = '"';
  advance(n + 2);
}

void JsonWriter::escaped(std::string_view s) {
  // The plain run at the start is copied as it is scanned, into room for the whole text and the
  // closing quotation mark; the rest, from the first byte that needs a look, goes through the
  // escaping core.
  const char* p = s.data();
  const char* end = p + s.size();
  if (cap_ - n_ < s.size() + 1) grow_to(n_ + s.size() + 1);
  char* d = p_ + n_;
  p = copy_until_stop<StopAt::kSpecialOrHigh>(p, end, d);
  n_ = static_cast<std::size_t>(d - p_);
  if (p != end) escape_into(*this, std::string_view(p, static_cast<std::size_t>(end - p)));
}

namespace {
thread_local JsonWriter t_scratch;
thread_local bool t_scratch_in_use = false;
}  // namespace

ScratchWriter::ScratchWriter() {
  if (t_scratch_in_use) {
    w_ = &local_;
  } else {
    t_scratch_in_use = true;
    w_ = &t_scratch;
    w_->clear();
  }
}

ScratchWriter::~ScratchWriter() {
  if (w_ == &t_scratch) {
    t_scratch.clear();
    t_scratch.shrink_if_above(1 << 20);
    t_scratch_in_use = false;
  }
}

void write_string_list_field(ObjectWriter& o, std::string_view key, const std::vector<std::string>& v) {
  JsonWriter& w = o.key(key);
  w.raw('[');
  bool first = true;
  for (const auto& s : v) {
    if (!first) w.raw(',');
    first = false;
    w.string(s);
  }
  w.raw(']');
}

}  // namespace vimo::json
