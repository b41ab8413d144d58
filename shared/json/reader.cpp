#include "shared/json/reader.h"

#include <charconv>
#include <cstring>

#include "shared/base/hex.h"
#include "shared/json/string_scan.h"

namespace vimo::json {
namespace {

inline bool is_digit(int c) { return c >= '0' && c <= '9'; }

void push_utf8(std::string& out, std::uint32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

// Decimal exponent sign of an out-of-range number text: true when it is too large.
bool number_text_too_large(std::string_view t) {
  std::size_t i = 0;
  if (i < t.size() && t[i] == '-') ++i;
  long long lead = 0;
  bool seen_nonzero = false;
  long long zeros_after_point = 0;
  for (; i < t.size() && is_digit(t[i]); ++i) {
    if (t[i] != '0') seen_nonzero = true;
    if (seen_nonzero) ++lead;
  }
  if (i < t.size() && t[i] == '.') {
    for (++i; i < t.size() && is_digit(t[i]); ++i) {
      if (!seen_nonzero) {
        if (t[i] != '0') {
          seen_nonzero = true;
          lead = -zeros_after_point;
        } else {
          ++zeros_after_point;
        }
      }
    }
  }
  long long exp = 0;
  if (i < t.size() && (t[i] == 'e' || t[i] == 'E')) {
    ++i;
    bool neg = false;
    if (i < t.size() && (t[i] == '+' || t[i] == '-')) neg = t[i++] == '-';
    for (; i < t.size() && is_digit(t[i]); ++i) {
      if (exp < 1000000000LL) exp = exp * 10 + (t[i] - '0');
    }
    if (neg) exp = -exp;
  }
  return lead + exp > 0;
}

}  // namespace

std::string Number::describe() const {
  switch (kind) {
    case Kind::u64:
      return describe_unsigned(u);
    case Kind::i64:
      return describe_signed(i);
    case Kind::f64:
      break;
  }
  return describe_float(f);
}

double Number::as_double() const {
  switch (kind) {
    case Kind::u64:
      return static_cast<double>(u);
    case Kind::i64:
      return static_cast<double>(i);
    case Kind::f64:
      break;
  }
  return f;
}

std::string Scalar::describe() const {
  switch (kind) {
    case Kind::null:
      return "null";
    case Kind::boolean:
      return describe_bool(boolean);
    case Kind::number:
      return number.describe();
    case Kind::string:
      break;
  }
  return describe_string(string);
}

int TextReader::separator(bool& first, char close) {
  const bool list = close == ']';
  int d = peek_ws();
  if (d == close) return 0;
  if (d == ',' && !first) {
    ++pos_;
    d = peek_ws();
    if (d == close || d == -1) {
      fail_peek(d == close ? syntax::kTrailingComma : syntax::kEofWhileParsingValue);
      return -1;
    }
  } else if (d == -1) {
    fail_peek(list ? syntax::kEofWhileParsingList : syntax::kEofWhileParsingObject);
    return -1;
  } else if (!first) {
    fail_peek(list ? syntax::kExpectedListCommaOrEnd : syntax::kExpectedObjectCommaOrEnd);
    return -1;
  }
  first = false;
  return 1;
}

int TextReader::next_element(bool& first) { return separator(first, ']'); }

int TextReader::next_key(bool& first, std::string_view& key) {
  int has = separator(first, '}');
  if (has <= 0) return has;
  if (peek() != '"') {
    fail_peek(syntax::kKeyMustBeAString);
    return -1;
  }
  ++pos_;
  return parse_string(key) ? 1 : -1;
}

bool TextReader::colon() {
  int c = peek_ws();
  if (c == ':') {
    ++pos_;
    return true;
  }
  return fail_peek(c == -1 ? syntax::kEofWhileParsingObject : syntax::kExpectedColon);
}

void TextReader::position_of(std::size_t index, std::size_t& line, std::size_t& column) const {
  line = 1;
  std::size_t line_start = 0;
  const char* base = p_;
  const char* cur = base;
  const char* stop = base + index;
  while (cur < stop) {
    const void* nl = std::memchr(cur, '\n', static_cast<std::size_t>(stop - cur));
    if (!nl) break;
    const char* at = static_cast<const char*>(nl);
    ++line;
    line_start = static_cast<std::size_t>(at - base) + 1;
    cur = at + 1;
  }
  column = index - line_start;
}

bool TextReader::fail_peek(std::string_view message) {
  std::size_t index = pos_ + 1 < n_ ? pos_ + 1 : n_;
  std::size_t line, column;
  position_of(index, line, column);
  error_.emplace(std::string(message), line, column);
  error_needs_position_ = false;
  return false;
}

bool TextReader::fail_here(std::string_view message) {
  std::size_t line, column;
  position_of(pos_ < n_ ? pos_ : n_, line, column);
  error_.emplace(std::string(message), line, column);
  error_needs_position_ = false;
  return false;
}

bool TextReader::fail_value(std::string message) {
  error_.emplace(std::move(message), 0, 0);
  error_needs_position_ = true;
  return false;
}

void TextReader::fix_position() {
  if (!error_ || !error_needs_position_) return;
  std::size_t line, column;
  position_of(pos_ < n_ ? pos_ : n_, line, column);
  std::string message = error_->message();
  error_.emplace(std::move(message), line, column);
  error_needs_position_ = false;
}

bool TextReader::parse_ident(std::string_view rest) {
  for (char expected : rest) {
    if (pos_ >= n_) return fail_here(syntax::kEofWhileParsingValue);
    char c = p_[pos_++];
    if (c != expected) return fail_here(syntax::kExpectedIdent);
  }
  return true;
}

bool TextReader::parse_number(Number& out) {
  std::size_t start = pos_;
  bool negative = false;
  if (peek() == '-') {
    negative = true;
    ++pos_;
  }
  if (pos_ >= n_) return fail_here(syntax::kEofWhileParsingValue);
  char first = p_[pos_++];
  std::uint64_t sig = 0;
  bool is_float = false;
  if (first == '0') {
    if (is_digit(peek())) return fail_peek(syntax::kInvalidNumber);
  } else if (first >= '1' && first <= '9') {
    sig = static_cast<std::uint64_t>(first - '0');
    while (pos_ < n_ && is_digit(p_[pos_])) {
      unsigned d = static_cast<unsigned>(p_[pos_] - '0');
      if (!is_float) {
        if (sig > (UINT64_MAX - d) / 10) {
          is_float = true;
        } else {
          sig = sig * 10 + d;
        }
      }
      ++pos_;
    }
  } else {
    return fail_here(syntax::kInvalidNumber);
  }
  if (pos_ < n_ && p_[pos_] == '.') {
    ++pos_;
    std::size_t digits_start = pos_;
    while (pos_ < n_ && is_digit(p_[pos_])) ++pos_;
    if (pos_ == digits_start) {
      return fail_peek(pos_ >= n_ ? syntax::kEofWhileParsingValue : syntax::kInvalidNumber);
    }
    is_float = true;
  }
  if (pos_ < n_ && (p_[pos_] == 'e' || p_[pos_] == 'E')) {
    ++pos_;
    if (pos_ < n_ && (p_[pos_] == '+' || p_[pos_] == '-')) ++pos_;
    if (pos_ >= n_) return fail_here(syntax::kEofWhileParsingValue);
    if (!is_digit(p_[pos_++])) return fail_here(syntax::kInvalidNumber);
    while (pos_ < n_ && is_digit(p_[pos_])) ++pos_;
    is_float = true;
  }
  if (!is_float) {
    if (!negative) {
      out = Number::from_u64(sig);
      return true;
    }
    if (sig == 0) {
      out = Number::from_f64(-0.0);
      return true;
    }
    if (sig <= (1ULL << 63)) {
      out = Number::from_i64(static_cast<std::int64_t>(0 - sig));
      return true;
    }
  }
  double v = 0;
  const char* b = p_ + start + (negative ? 1 : 0);
  const char* e = p_ + pos_;
  auto res = std::from_chars(b, e, v);
  if (res.ec == std::errc::result_out_of_range) {
    if (number_text_too_large(std::string_view(p_ + start, pos_ - start))) {
      return fail_here(syntax::kNumberOutOfRange);
    }
    v = 0;
  }
  out = Number::from_f64(negative ? -v : v);
  return true;
}

bool TextReader::decode_hex(std::uint16_t& out) {
  if (n_ - pos_ < 4) {
    pos_ = n_;
    return fail_here(syntax::kEofWhileParsingString);
  }
  const auto* q = reinterpret_cast<const unsigned char*>(p_ + pos_);
  pos_ += 4;
  int a = hex_value(q[0]), b = hex_value(q[1]), c = hex_value(q[2]), d = hex_value(q[3]);
  if ((a | b | c | d) < 0) return fail_here(syntax::kInvalidEscape);
  out = static_cast<std::uint16_t>((a << 12) | (b << 8) | (c << 4) | d);
  return true;
}

bool TextReader::parse_unicode_escape() {
  std::uint16_t n = 0;
  if (!decode_hex(n)) return false;
  if (n >= 0xDC00 && n <= 0xDFFF) return fail_here(syntax::kLoneLeadingSurrogate);
  if (n < 0xD800 || n > 0xDBFF) {
    push_utf8(scratch_, n);
    return true;
  }
  if (pos_ >= n_) return fail_here(syntax::kEofWhileParsingString);
  if (p_[pos_++] != '\\') return fail_here(syntax::kUnexpectedEndOfHexEscape);
  if (pos_ >= n_) return fail_here(syntax::kEofWhileParsingString);
  if (p_[pos_++] != 'u') return fail_here(syntax::kUnexpectedEndOfHexEscape);
  std::uint16_t n2 = 0;
  if (!decode_hex(n2)) return false;
  if (n2 < 0xDC00 || n2 > 0xDFFF) return fail_here(syntax::kLoneLeadingSurrogate);
  std::uint32_t cp = ((static_cast<std::uint32_t>(n - 0xD800) << 10) | (n2 - 0xDC00)) + 0x10000;
  push_utf8(scratch_, cp);
  return true;
}

bool TextReader::parse_escape() {
  if (pos_ >= n_) return fail_here(syntax::kEofWhileParsingString);
  char c = p_[pos_++];
  switch (c) {
    case '"':
      scratch_.push_back('"');
      return true;
    case '\\':
      scratch_.push_back('\\');
      return true;
    case '/':
      scratch_.push_back('/');
      return true;
    case 'b':
      scratch_.push_back('\b');
      return true;
    case 'f':
      scratch_.push_back('\f');
      return true;
    case 'n':
      scratch_.push_back('\n');
      return true;
    case 'r':
      scratch_.push_back('\r');
      return true;
    case 't':
      scratch_.push_back('\t');
      return true;
    case 'u':
      return parse_unicode_escape();
    default:
      return fail_here(syntax::kInvalidEscape);
  }
}

template <bool Decode>
bool TextReader::scan_string(std::string_view& out) {
  std::size_t start = pos_;
  // A string that is only checked leaves the scratch buffer as it found it.
  [[maybe_unused]] const std::size_t mark = scratch_.size();
  bool escaped = false;
  // A string that is only checked is refused too when its bytes are not UTF-8. Each run between
  // escapes is checked on its own: an escape inside a multi-byte sequence leaves both halves invalid.
  [[maybe_unused]] bool valid = true;
  for (;;) {
    pos_ = static_cast<std::size_t>(find_stop<StopAt::kSpecial>(p_ + pos_, p_ + n_) - p_);
    if (pos_ >= n_) return fail_here(syntax::kEofWhileParsingString);
    char c = p_[pos_];
    if constexpr (!Decode) {
      if (validate_utf8_ && valid && (c == '"' || c == '\\')) {
        valid = is_valid_utf8(std::string_view(p_ + start, pos_ - start));
      }
    }
    if (c == '"') {
      if constexpr (Decode) {
        if (escaped) {
          scratch_.append(p_ + start, pos_ - start);
          out = scratch_;
        } else {
          out = std::string_view(p_ + start, pos_ - start);
        }
      } else {
        scratch_.resize(mark);
      }
      ++pos_;
      if constexpr (Decode) {
        if (validate_utf8_ && !is_valid_utf8(out)) return fail_here(syntax::kInvalidUnicodeCodePoint);
      } else {
        if (!valid) return fail_here(syntax::kInvalidUnicodeCodePoint);
      }
      return true;
    }
    if (c == '\\') {
      if constexpr (Decode) {
        if (!escaped) {
          scratch_.clear();
          escaped = true;
        }
        scratch_.append(p_ + start, pos_ - start);
      }
      ++pos_;
      if (!parse_escape()) return false;
      start = pos_;
      continue;
    }
    ++pos_;
    return fail_here(syntax::kControlCharacter);
  }
}

bool TextReader::parse_string(std::string_view& out) { return scan_string<true>(out); }

int TextReader::next_scalar(Scalar& out, bool decode) {
  int c = peek_ws();
  switch (c) {
    case -1:
      fail_peek(syntax::kEofWhileParsingValue);
      return -1;
    case 'n':
      ++pos_;
      out.kind = Scalar::Kind::null;
      return parse_ident("ull") ? 1 : -1;
    case 't':
    case 'f':
      ++pos_;
      out.kind = Scalar::Kind::boolean;
      out.boolean = c == 't';
      return parse_ident(c == 't' ? "rue" : "alse") ? 1 : -1;
    case '"': {
      ++pos_;
      out.kind = Scalar::Kind::string;
      out.string = {};
      return (decode ? scan_string<true>(out.string) : scan_string<false>(out.string)) ? 1 : -1;
    }
    case '[':
    case '{':
      return 0;
    default:
      if (c == '-' || is_digit(c)) {
        out.kind = Scalar::Kind::number;
        return parse_number(out.number) ? 1 : -1;
      }
      fail_peek(syntax::kExpectedValue);
      return -1;
  }
}

bool TextReader::skip_value(bool limited) {
  // The closing bytes of the open containers, innermost last.
  std::string open;
  bool first = false;
  Scalar scalar;
  for (;;) {
    // One value: a scalar, or the opening of a container.
    int k = next_scalar(scalar, false);
    if (k < 0) return false;
    if (k == 0) {
      if (limited && !enter()) return false;
      open.push_back(p_[pos_] == '[' ? ']' : '}');
      ++pos_;
      first = true;
    }
    // Separators, closing brackets and member names up to the next value.
    for (;;) {
      if (open.empty()) return true;
      const char close = open.back();
      int has = separator(first, close);
      if (has < 0) return false;
      if (has == 0) {
        ++pos_;
        open.pop_back();
        if (limited) leave();
        first = false;
        continue;
      }
      if (close == '}') {
        if (peek() != '"') return fail_peek(syntax::kKeyMustBeAString);
        ++pos_;
        std::string_view unused;
        if (!scan_string<false>(unused) || !colon()) return false;
      }
      break;
    }
  }
}

bool TextReader::end_seq() {
  int c = peek_ws();
  if (c == ']') {
    ++pos_;
    return true;
  }
  if (c == ',') {
    ++pos_;
    if (peek_ws() == ']') return fail_peek(syntax::kTrailingComma);
    return fail_peek(syntax::kTrailingCharacters);
  }
  if (c == -1) return fail_peek(syntax::kEofWhileParsingList);
  return fail_peek(syntax::kTrailingCharacters);
}

bool TextReader::end_map() {
  int c = peek_ws();
  if (c == '}') {
    ++pos_;
    return true;
  }
  if (c == ',') return fail_peek(syntax::kTrailingComma);
  if (c == -1) return fail_peek(syntax::kEofWhileParsingObject);
  return fail_peek(syntax::kTrailingCharacters);
}

void TextReader::close_and_fix(char close) {
  if (!error_needs_position_) return;
  if (peek_ws() == close) ++pos_;
  fix_position();
}

bool TextReader::finish() {
  if (peek_ws() != -1) return fail_peek(syntax::kTrailingCharacters);
  return true;
}

bool TextReader::fail_invalid_type(std::string_view expected) {
  Scalar scalar;
  int k = next_scalar(scalar);
  if (k < 0) return false;
  std::string found = k > 0 ? scalar.describe() : peek() == '[' ? "sequence" : "map";
  fail_value(invalid_type_message(found, expected));
  fix_position();
  return false;
}

}  // namespace vimo::json
