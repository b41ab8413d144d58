#include "shared/json/reader.h"

#include <charconv>
#include <cstring>

namespace vimo::json {
namespace {

inline bool is_digit(int c) { return c >= '0' && c <= '9'; }

inline int hex_value(unsigned char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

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

// Whether any byte of the word is a quotation mark, a backslash or a control byte.
inline bool word_has_string_special(std::uint64_t w) {
  constexpr std::uint64_t kOnes = 0x0101010101010101ULL;
  constexpr std::uint64_t kHighs = 0x8080808080808080ULL;
  std::uint64_t control = (w - kOnes * 0x20) & ~w;
  std::uint64_t q = w ^ (kOnes * '"');
  std::uint64_t quote = (q - kOnes) & ~q;
  std::uint64_t b = w ^ (kOnes * '\\');
  std::uint64_t backslash = (b - kOnes) & ~b;
  return ((control | quote | backslash) & kHighs) != 0;
}

inline bool is_string_special(unsigned char c) { return c == '"' || c == '\\' || c < 0x20; }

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
    case Kind::u64: return describe_unsigned(u);
    case Kind::i64: return describe_signed(i);
    case Kind::f64: break;
  }
  return describe_float(f);
}

double Number::as_double() const {
  switch (kind) {
    case Kind::u64: return static_cast<double>(u);
    case Kind::i64: return static_cast<double>(i);
    case Kind::f64: break;
  }
  return f;
}

std::size_t utf8_char_length(const unsigned char* p, const unsigned char* end, std::size_t& bad) {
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
  for (std::size_t i = 1; i <= need; ++i) {
    if (p + i >= end || p[i] < lo || p[i] > hi) {
      bad = i;
      return 0;
    }
    lo = 0x80;
    hi = 0xBF;
  }
  return need + 1;
}

bool is_valid_utf8(std::string_view bytes) {
  const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
  const auto* end = p + bytes.size();
  while (p < end) {
    if (*p < 0x80) {
      ++p;
      continue;
    }
    std::size_t bad;
    std::size_t n = utf8_char_length(p, end, bad);
    if (n == 0) return false;
    p += n;
  }
  return true;
}

int TextReader::next_element(bool& first) {
  int d = peek_ws();
  if (d == ']') return 0;
  if (d == ',' && !first) {
    ++pos_;
    d = peek_ws();
  } else if (d == -1) {
    fail_peek(syntax::kEofWhileParsingList);
    return -1;
  } else if (!first) {
    fail_peek(syntax::kExpectedListCommaOrEnd);
    return -1;
  }
  if (d == ']' || d == -1) {
    fail_peek(d == ']' ? syntax::kTrailingComma : syntax::kEofWhileParsingValue);
    return -1;
  }
  first = false;
  return 1;
}

int TextReader::next_key(bool& first, std::string_view& key) {
  int d = peek_ws();
  if (d == '}') return 0;
  if (d == ',' && !first) {
    ++pos_;
    d = peek_ws();
  } else if (d == -1) {
    fail_peek(syntax::kEofWhileParsingObject);
    return -1;
  } else if (!first) {
    fail_peek(syntax::kExpectedObjectCommaOrEnd);
    return -1;
  }
  first = false;
  if (d != '"') {
    fail_peek(d == '}' ? syntax::kTrailingComma : d == -1 ? syntax::kEofWhileParsingValue : syntax::kKeyMustBeAString);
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
  std::uint16_t n;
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
  std::uint16_t n2;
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
    case '"': scratch_.push_back('"'); return true;
    case '\\': scratch_.push_back('\\'); return true;
    case '/': scratch_.push_back('/'); return true;
    case 'b': scratch_.push_back('\b'); return true;
    case 'f': scratch_.push_back('\f'); return true;
    case 'n': scratch_.push_back('\n'); return true;
    case 'r': scratch_.push_back('\r'); return true;
    case 't': scratch_.push_back('\t'); return true;
    case 'u': return parse_unicode_escape();
    default: return fail_here(syntax::kInvalidEscape);
  }
}

bool TextReader::parse_string(std::string_view& out) {
  std::size_t start = pos_;
  bool escaped = false;
  for (;;) {
    while (n_ - pos_ >= 8) {
      std::uint64_t w;
      std::memcpy(&w, p_ + pos_, 8);
      if (word_has_string_special(w)) break;
      pos_ += 8;
    }
    while (pos_ < n_ && !is_string_special(static_cast<unsigned char>(p_[pos_]))) ++pos_;
    if (pos_ >= n_) return fail_here(syntax::kEofWhileParsingString);
    char c = p_[pos_];
    if (c == '"') {
      if (escaped) {
        scratch_.append(p_ + start, pos_ - start);
        out = scratch_;
      } else {
        out = std::string_view(p_ + start, pos_ - start);
      }
      ++pos_;
      if (validate_utf8_ && !is_valid_utf8(out)) return fail_here(syntax::kInvalidUnicodeCodePoint);
      return true;
    }
    if (c == '\\') {
      if (!escaped) {
        scratch_.clear();
        escaped = true;
      }
      scratch_.append(p_ + start, pos_ - start);
      ++pos_;
      if (!parse_escape()) return false;
      start = pos_;
      continue;
    }
    ++pos_;
    return fail_here(syntax::kControlCharacter);
  }
}

bool TextReader::skip_string() {
  for (;;) {
    while (n_ - pos_ >= 8) {
      std::uint64_t w;
      std::memcpy(&w, p_ + pos_, 8);
      if (word_has_string_special(w)) break;
      pos_ += 8;
    }
    while (pos_ < n_ && !is_string_special(static_cast<unsigned char>(p_[pos_]))) ++pos_;
    if (pos_ >= n_) return fail_here(syntax::kEofWhileParsingString);
    char c = p_[pos_];
    if (c == '"') {
      ++pos_;
      return true;
    }
    if (c == '\\') {
      ++pos_;
      if (pos_ >= n_) return fail_here(syntax::kEofWhileParsingString);
      char e = p_[pos_++];
      if (e == 'u') {
        std::size_t mark = scratch_.size();
        bool ok = parse_unicode_escape();
        scratch_.resize(mark);
        if (!ok) return false;
      } else if (!(e == '"' || e == '\\' || e == '/' || e == 'b' || e == 'f' || e == 'n' ||
                   e == 'r' || e == 't')) {
        return fail_here(syntax::kInvalidEscape);
      }
      continue;
    }
    ++pos_;
    return fail_here(syntax::kControlCharacter);
  }
}

bool TextReader::skip_number() {
  if (peek() == '-') ++pos_;
  if (pos_ >= n_) return fail_here(syntax::kEofWhileParsingValue);
  char first = p_[pos_++];
  if (first == '0') {
    if (is_digit(peek())) return fail_peek(syntax::kInvalidNumber);
  } else if (first >= '1' && first <= '9') {
    while (pos_ < n_ && is_digit(p_[pos_])) ++pos_;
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
  }
  if (pos_ < n_ && (p_[pos_] == 'e' || p_[pos_] == 'E')) {
    ++pos_;
    if (pos_ < n_ && (p_[pos_] == '+' || p_[pos_] == '-')) ++pos_;
    if (pos_ >= n_) return fail_here(syntax::kEofWhileParsingValue);
    if (!is_digit(p_[pos_++])) return fail_here(syntax::kInvalidNumber);
    while (pos_ < n_ && is_digit(p_[pos_])) ++pos_;
  }
  return true;
}

bool TextReader::skip_value(bool limited) {
  // Open containers, innermost last: '[' or '{'.
  std::string stack;
  auto open = [&](char frame) {
    if (limited && !enter()) return false;
    ++pos_;
    stack.push_back(frame);
    return true;
  };
  auto close = [&] {
    ++pos_;
    stack.pop_back();
    if (limited) leave();
  };
  // Reads a member name and its colon; `first` when it follows the opening brace.
  auto key_and_colon = [&](bool first) -> bool {
    int c = peek_ws();
    if (c == '"') {
      ++pos_;
      if (!skip_string()) return false;
    } else if (c == -1) {
      return fail_peek(first ? syntax::kEofWhileParsingObject : syntax::kEofWhileParsingValue);
    } else {
      return fail_peek(syntax::kKeyMustBeAString);
    }
    c = peek_ws();
    if (c == ':') {
      ++pos_;
      return true;
    }
    return fail_peek(c == -1 ? syntax::kEofWhileParsingObject : syntax::kExpectedColon);
  };
  for (;;) {
    // One value.
    int c = peek_ws();
    bool opened = false;
    switch (c) {
      case -1: return fail_peek(syntax::kEofWhileParsingValue);
      case 'n': ++pos_; if (!parse_ident("ull")) return false; break;
      case 't': ++pos_; if (!parse_ident("rue")) return false; break;
      case 'f': ++pos_; if (!parse_ident("alse")) return false; break;
      case '"': ++pos_; if (!skip_string()) return false; break;
      case '[':
      case '{':
        if (!open(static_cast<char>(c))) return false;
        opened = true;
        break;
      default:
        if (c == '-' || is_digit(c)) {
          if (!skip_number()) return false;
          break;
        }
        return fail_peek(syntax::kExpectedValue);
    }
    if (opened) {
      char frame = stack.back();
      int d = peek_ws();
      if (frame == '[') {
        if (d == ']') {
          close();
        } else if (d == -1) {
          return fail_peek(syntax::kEofWhileParsingList);
        } else {
          continue;  // the first element
        }
      } else {
        if (d == '}') {
          close();
        } else {
          if (!key_and_colon(true)) return false;
          continue;  // the first member's value
        }
      }
    }
    // After a value: separators and closing brackets.
    for (;;) {
      if (stack.empty()) return true;
      char frame = stack.back();
      char closing = frame == '[' ? ']' : '}';
      int d = peek_ws();
      if (d == ',') {
        ++pos_;
        int e = peek_ws();
        if (e == closing) return fail_peek(syntax::kTrailingComma);
        if (frame == '{') {
          if (!key_and_colon(false)) return false;
        } else if (e == -1) {
          return fail_peek(syntax::kEofWhileParsingValue);
        }
        break;  // the next value
      }
      if (d == closing) {
        close();
        continue;
      }
      if (d == -1) {
        return fail_peek(frame == '[' ? syntax::kEofWhileParsingList : syntax::kEofWhileParsingObject);
      }
      return fail_peek(frame == '[' ? syntax::kExpectedListCommaOrEnd : syntax::kExpectedObjectCommaOrEnd);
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
  std::string found;
  int c = peek();
  switch (c) {
    case 'n': ++pos_; if (!parse_ident("ull")) return false; found = "null"; break;
    case 't': ++pos_; if (!parse_ident("rue")) return false; found = describe_bool(true); break;
    case 'f': ++pos_; if (!parse_ident("alse")) return false; found = describe_bool(false); break;
    case '"': {
      ++pos_;
      std::string_view s;
      if (!parse_string(s)) return false;
      found = describe_string(s);
      break;
    }
    case '[': found = "sequence"; break;
    case '{': found = "map"; break;
    default:
      if (c == '-' || is_digit(c)) {
        Number n;
        if (!parse_number(n)) return false;
        found = n.describe();
        break;
      }
      return fail_peek(c == -1 ? syntax::kEofWhileParsingValue : syntax::kExpectedValue);
  }
  fail_value(invalid_type_message(found, expected));
  fix_position();
  return false;
}

}  // namespace vimo::json
