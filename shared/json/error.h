// The error of the JSON reader and writer, and the result type of its entry points.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <utility>

#include "shared/base/result.h"

namespace vimo::json {

// A message with an optional position. Line counts from 1; line 0 means no position is attached.
// The column is a count of bytes from the start of the line.
class JsonError {
 public:
  JsonError() = default;
  // A message that itself ends in " at line N column M" is split back into message and position.
  explicit JsonError(std::string message);
  JsonError(std::string message, std::size_t line, std::size_t column);

  const std::string& message() const { return message_; }
  std::size_t line() const { return line_; }
  std::size_t column() const { return column_; }
  bool has_position() const { return line_ != 0; }

  // "{message} at line {line} column {column}", or the message alone without a position.
  std::string text() const;

  friend bool operator==(const JsonError&, const JsonError&) = default;

 private:
  std::string message_;
  std::size_t line_ = 0;
  std::size_t column_ = 0;
};

// A value or a JsonError.
template <typename T>
using JsonResult = Result<T, JsonError>;

// Fixed texts of the syntax errors.
namespace syntax {
inline constexpr std::string_view kEofWhileParsingList = "EOF while parsing a list";
inline constexpr std::string_view kEofWhileParsingObject = "EOF while parsing an object";
inline constexpr std::string_view kEofWhileParsingString = "EOF while parsing a string";
inline constexpr std::string_view kEofWhileParsingValue = "EOF while parsing a value";
inline constexpr std::string_view kExpectedColon = "expected `:`";
inline constexpr std::string_view kExpectedListCommaOrEnd = "expected `,` or `]`";
inline constexpr std::string_view kExpectedObjectCommaOrEnd = "expected `,` or `}`";
inline constexpr std::string_view kExpectedIdent = "expected ident";
inline constexpr std::string_view kExpectedValue = "expected value";
inline constexpr std::string_view kInvalidEscape = "invalid escape";
inline constexpr std::string_view kInvalidNumber = "invalid number";
inline constexpr std::string_view kNumberOutOfRange = "number out of range";
inline constexpr std::string_view kInvalidUnicodeCodePoint = "invalid unicode code point";
inline constexpr std::string_view kControlCharacter =
    "control character (\\u0000-\\u001F) found while parsing a string";
inline constexpr std::string_view kKeyMustBeAString = "key must be a string";
inline constexpr std::string_view kLoneLeadingSurrogate = "lone leading surrogate in hex escape";
inline constexpr std::string_view kTrailingComma = "trailing comma";
inline constexpr std::string_view kTrailingCharacters = "trailing characters";
inline constexpr std::string_view kUnexpectedEndOfHexEscape = "unexpected end of hex escape";
inline constexpr std::string_view kRecursionLimitExceeded = "recursion limit exceeded";
}  // namespace syntax

// The value-error message forms.
std::string invalid_type_message(std::string_view found, std::string_view expected);
std::string invalid_value_message(std::string_view found, std::string_view expected);
std::string invalid_length_message(std::size_t length, std::string_view expected);
std::string missing_field_message(std::string_view field);
std::string duplicate_field_message(std::string_view field);
// The list of wire strings: "`a`", "`a` or `b`", "one of `a`, `b`, `c`"; no names gives "no variants".
std::string expected_names_text(const std::string_view* names, std::size_t count);
std::string unknown_variant_message(std::string_view given, const std::string_view* names, std::size_t count);
// "{n} elements in sequence", "1 element in sequence".
std::string elements_in_sequence_text(std::size_t count);

// How a value found in the input is shown in the invalid-type and invalid-value messages.
std::string describe_string(std::string_view text);       // string "..." with backslash escapes
std::string describe_float(double value);                 // floating point `5.0`: the 64-bit float form
std::string describe_unsigned(unsigned long long value);  // integer `5`
std::string describe_signed(long long value);             // integer `-5`
std::string describe_bool(bool value);                    // boolean `true`

// A number as the configuration file's errors show it: a whole value in its shortest digits written
// out in full with ".0" (5.0, -0.0, 1e16 as 10000000000000000.0), any other in the writer's shortest
// form (2.5, 1e-7), and "NaN", "inf" or "-inf". The JSON engine's own texts use the 64-bit float form
// of the writer instead (1e16 as 1e+16).
void append_error_float(std::string& out, double value);

}  // namespace vimo::json
