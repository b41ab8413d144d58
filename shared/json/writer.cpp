#include "shared/json/writer.h"

#include <charconv>
#include <cmath>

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

inline bool word_needs_attention(std::uint64_t w) {
  constexpr std::uint64_t kOnes = 0x0101010101010101ULL;
  constexpr std::uint64_t kHighs = 0x8080808080808080ULL;
  std::uint64_t control = (w - kOnes * 0x20) & ~w;
  std::uint64_t q = w ^ (kOnes * '"');
  std::uint64_t quote = (q - kOnes) & ~q;
  std::uint64_t b = w ^ (kOnes * '\\');
  std::uint64_t backslash = (b - kOnes) & ~b;
  return ((control | quote | backslash | w) & kHighs) != 0;
}

// Length of the valid UTF-8 character at p (2 to 4), or 0 with `bad` set to the length of the
// maximal invalid subpart (at least 1).
inline std::size_t utf8_char(const unsigned char* p, const unsigned char* end, std::size_t& bad) {
  unsigned char c = *p;
  std::size_t need;
  unsigned char lo = 0x80, hi = 0xBF;
  if (c >= 0xC2 && c <= 0xDF) {
    need = 1;
  } else if (c >= 0xE0 && c <= 0xEF) {
    need = 2;
    if (c == 0xE0) lo = 0xA0;
    if (c == 0xED) hi = 0x9F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    need = 3;
    if (c == 0xF0) lo = 0x90;
    if (c == 0xF4) hi = 0x8F;
  } else {
    bad = 1;
    return 0;
  }
  std::size_t i = 1;
  for (; i <= need; ++i) {
    if (p + i >= end) {
      bad = i;
      return 0;
    }
    unsigned char d = p[i];
    if (d < lo || d > hi) {
      bad = i;
      return 0;
    }
    lo = 0x80;
    hi = 0xBF;
  }
  return need + 1;
}

// Digits and decimal exponent of the shortest round-trip form, laid out by the rules of the
// float forms: plain between the exponent bounds, exponent form outside.
template <typename F>
bool append_float(std::string& out, F v, int plain_min, int plain_max) {
  if (!std::isfinite(v)) return false;
  if (std::signbit(v)) out.push_back('-');
  if (v == 0) {
    out.append("0.0");
    return true;
  }
  char buf[64];
  auto res = std::to_chars(buf, buf + sizeof buf, std::fabs(v), std::chars_format::scientific);
  std::string_view sci(buf, static_cast<std::size_t>(res.ptr - buf));
  std::size_t epos = sci.find('e');
  char digits[32];
  std::size_t n = 0;
  for (std::size_t i = 0; i < epos; ++i) {
    if (sci[i] != '.') digits[n++] = sci[i];
  }
  while (n > 1 && digits[n - 1] == '0') --n;
  int exp = 0;
  std::from_chars(sci.data() + epos + (sci[epos + 1] == '+' ? 2 : 1), sci.data() + sci.size(), exp);
  if (exp >= plain_min && exp <= plain_max) {
    int ni = static_cast<int>(n);
    if (exp >= ni - 1) {
      out.append(digits, n);
      out.append(static_cast<std::size_t>(exp - (ni - 1)), '0');
      out.append(".0");
    } else if (exp < 0) {
      out.append("0.");
      out.append(static_cast<std::size_t>(-exp - 1), '0');
      out.append(digits, n);
    } else {
      out.append(digits, static_cast<std::size_t>(exp + 1));
      out.push_back('.');
      out.append(digits + exp + 1, n - static_cast<std::size_t>(exp + 1));
    }
  } else {
    out.push_back(digits[0]);
    if (n > 1) {
      out.push_back('.');
      out.append(digits + 1, n - 1);
    }
    out.push_back('e');
    out.push_back(exp < 0 ? '-' : '+');
    append_u64(out, static_cast<std::uint64_t>(exp < 0 ? -exp : exp));
  }
  return true;
}

}  // namespace

void append_u64(std::string& out, std::uint64_t v) {
  char buf[20];
  char* p = buf + 20;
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
  out.append(p, static_cast<std::size_t>(buf + 20 - p));
}

bool append_f32(std::string& out, float v) { return append_float(out, v, -6, 12); }
bool append_f64(std::string& out, double v) { return append_float(out, v, -5, 15); }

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

void JsonWriter::u64(std::uint64_t v) { append_u64(buf_, v); }

void JsonWriter::i64(std::int64_t v) {
  if (v < 0) {
    buf_.push_back('-');
    append_u64(buf_, 0 - static_cast<std::uint64_t>(v));
  } else {
    append_u64(buf_, static_cast<std::uint64_t>(v));
  }
}

void JsonWriter::f32(float v) {
  if (!append_f32(buf_, v)) null();
}
void JsonWriter::f64(double v) {
  if (!append_f64(buf_, v)) null();
}

void JsonWriter::time(const UtcTime& t) {
  buf_.push_back('"');
  append_rfc3339(buf_, t);
  buf_.push_back('"');
}

void JsonWriter::escaped(std::string_view s) {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const auto* end = p + s.size();
  const auto* run = p;
  while (end - p >= 8) {
    std::uint64_t w;
    std::memcpy(&w, p, 8);
    if (word_needs_attention(w)) {
      escaped_slow(run, end);
      return;
    }
    p += 8;
  }
  while (p < end && kEscape.v[*p] == 0) ++p;
  if (p == end) {
    buf_.append(reinterpret_cast<const char*>(run), s.size());
    return;
  }
  escaped_slow(run, end);
}

void JsonWriter::escaped_slow(const unsigned char* p, const unsigned char* end) {
  const unsigned char* run = p;
  while (p < end) {
    while (end - p >= 8) {
      std::uint64_t w;
      std::memcpy(&w, p, 8);
      if (word_needs_attention(w)) break;
      p += 8;
    }
    while (p < end && kEscape.v[*p] == 0) ++p;
    if (p == end) break;
    char e = kEscape.v[*p];
    if (e == 'x') {
      std::size_t bad = 0;
      std::size_t n = utf8_char(p, end, bad);
      if (n != 0) {
        p += n;  // valid: stays part of the run
        continue;
      }
      buf_.append(reinterpret_cast<const char*>(run), static_cast<std::size_t>(p - run));
      buf_.append("\xEF\xBF\xBD");
      p += bad;
      run = p;
      continue;
    }
    buf_.append(reinterpret_cast<const char*>(run), static_cast<std::size_t>(p - run));
    if (e == 'u') {
      char u[6] = {'\\', 'u', '0', '0', kHex[*p >> 4], kHex[*p & 0xF]};
      buf_.append(u, 6);
    } else {
      char two[2] = {'\\', e};
      buf_.append(two, 2);
    }
    ++p;
    run = p;
  }
  buf_.append(reinterpret_cast<const char*>(run), static_cast<std::size_t>(p - run));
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
