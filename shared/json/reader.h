// The JSON text reader: whitespace, literals, numbers with their classes, strings with escapes,
// nesting depth, skipping of values and error positions.
//
// The reader keeps only a byte index; line and column are computed when an error is made. Its
// functions return false on failure and leave the error in the reader.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "shared/base/utf8.h"
#include "shared/json/error.h"

namespace vimo::json {

inline constexpr int kDefaultDepth = 128;

// A JSON number as read: an unsigned integer, a negative integer or a 64-bit float.
struct Number {
  enum class Kind : std::uint8_t { u64, i64, f64 };
  Kind kind = Kind::u64;
  union {
    std::uint64_t u;
    std::int64_t i;
    double f;
  };
  Number() : u(0) {}
  static Number from_u64(std::uint64_t v) {
    Number n;
    n.kind = Kind::u64;
    n.u = v;
    return n;
  }
  static Number from_i64(std::int64_t v) {
    Number n;
    n.kind = Kind::i64;
    n.i = v;
    return n;
  }
  static Number from_f64(double v) {
    Number n;
    n.kind = Kind::f64;
    n.f = v;
    return n;
  }
  // "integer `5`" or "floating point `5.0`".
  std::string describe() const;
  double as_double() const;
};

// A value that is no array or object, as read by `TextReader::next_scalar`.
struct Scalar {
  enum class Kind : std::uint8_t { null, boolean, number, string };
  Kind kind = Kind::null;
  bool boolean = false;
  Number number;
  // The decoded text (a slice of the input, or of the reader's scratch buffer until the next
  // string is read); empty when strings are only checked.
  std::string_view string;
  // "null", "boolean `true`", "integer `5`", "floating point `5.0`", "string \"x\"".
  std::string describe() const;
};

class TextReader {
 public:
  // `validate_utf8`: the input is bytes rather than text; a string that is not valid UTF-8 gives
  // "invalid unicode code point".
  explicit TextReader(std::string_view text, bool validate_utf8 = false)
      : p_(text.data()), n_(text.size()), validate_utf8_(validate_utf8) {}

  std::size_t pos() const { return pos_; }
  std::string_view text() const { return {p_, n_}; }
  // Whether a string read by parse_string is a slice of the input (else of the scratch buffer).
  bool in_input(std::string_view s) const { return s.data() >= p_ && s.data() <= p_ + n_; }
  bool at_end() const { return pos_ >= n_; }

  // Skips whitespace and returns the next byte without taking it, or -1 at the end.
  int peek_ws() {
    while (pos_ < n_) {
      unsigned char c = static_cast<unsigned char>(p_[pos_]);
      if (c == ' ' || c == '\n' || c == '\t' || c == '\r') {
        ++pos_;
        continue;
      }
      return c;
    }
    return -1;
  }
  int peek() const { return pos_ < n_ ? static_cast<unsigned char>(p_[pos_]) : -1; }
  void eat() { ++pos_; }

  // Errors. `fail_peek` places the error just after the byte at the read position (its own
  // column); `fail_here` at the read position; a value error carries no position until
  // `fix_position` gives it the read position.
  bool fail_peek(std::string_view message);
  bool fail_here(std::string_view message);
  bool fail_value(std::string message);
  void fix_position();
  bool failed() const { return error_.has_value(); }
  const JsonError& error() const { return *error_; }
  JsonError take_error() { return std::move(*error_); }

  // The rest of a literal after its first byte was taken ("ull", "rue", "alse").
  bool parse_ident(std::string_view rest);
  // A number starting at the read position ('-' or a digit).
  bool parse_number(Number& out);
  // A string after its opening quote was taken. The result is a slice of the input, or of the
  // scratch buffer when the string holds escapes (valid until the next string is read).
  bool parse_string(std::string_view& out);
  // The value at the read position (whitespace skipped) when it is a scalar: 1 with the scalar,
  // 0 at an opening bracket or brace (not taken), -1 on error. Strings are decoded only when
  // `decode` (else only checked). Numbers always get their class and range check.
  int next_scalar(Scalar& out, bool decode = true);
  // Skips one value of any kind with a full syntax check (number ranges included), without
  // building it and without recursion. Held to the depth limit only when `limited`.
  bool skip_value(bool limited);

  // Inside an array: the separator before the next element. 1 when an element follows, 0 at the
  // closing bracket (not taken), -1 on error. `first` is true until an element has been started.
  int next_element(bool& first);
  // Inside an object: the separator and the next member's key. 1 with the key (decoded; valid
  // until the next string is read), 0 at the closing brace (not taken), -1 on error.
  int next_key(bool& first, std::string_view& key);
  // The colon after a key.
  bool colon();

  // Entering an array or object takes one from the remaining depth; reaching 0 fails with
  // "recursion limit exceeded" at the opening bracket.
  bool enter() {
    if (--depth_ == 0) return fail_peek(syntax::kRecursionLimitExceeded);
    return true;
  }
  void leave() { ++depth_; }
  int depth() const { return depth_; }

  // After the last array element or object member, the closing rules of a reader that stopped:
  // a closing bracket is taken; a comma followed by the closing bracket is a trailing comma;
  // anything else is trailing characters.
  bool end_seq();
  bool end_map();
  // After an error without position inside a container: takes the container's closing byte as
  // the closing rules would, then gives the error the read position.
  void close_and_fix(char close);

  // After the whole value: only whitespace may follow.
  bool finish();

  // Describes the value at the read position for an invalid-type error and fails with it
  // (scalars are read first, so the error stands after them; arrays and objects are not read).
  bool fail_invalid_type(std::string_view expected);

  // Position of a byte index.
  void position_of(std::size_t index, std::size_t& line, std::size_t& column) const;

 private:
  // Inside an array (`close` is ']') or object ('}'): the separator before the next item. 1 when
  // an item follows (the read position is at its first byte), 0 at the closing byte (not taken),
  // -1 on error.
  int separator(bool& first, char close);
  // A string after its opening quote: decoded into `out` when `Decode`, else only checked.
  template <bool Decode>
  bool scan_string(std::string_view& out);
  bool parse_escape();
  bool parse_unicode_escape();
  bool decode_hex(std::uint16_t& out);

  const char* p_;
  std::size_t n_;
  std::size_t pos_ = 0;
  int depth_ = kDefaultDepth;
  bool validate_utf8_ = false;
  std::string scratch_;
  std::optional<JsonError> error_;
  bool error_needs_position_ = false;
};

}  // namespace vimo::json

namespace vimo::json {

// Standing just after an object key: the colon, then one value of any kind skipped with a full
// syntax check, without building it and without recursion or depth limit.
inline bool json_parse_object_value(TextReader& r) { return r.colon() && r.skip_value(false); }

}  // namespace vimo::json
