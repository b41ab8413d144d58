#include "shared/json/error.h"

#include <charconv>
#include <cmath>
#include <string_view>

#include "shared/json/writer.h"

namespace vimo::json {
namespace {

// Splits "... at line N column M" into its parts; false when the text has no such ending.
bool split_position(std::string_view text, std::size_t& msg_len, std::size_t& line, std::size_t& column) {
  std::size_t col_at = text.rfind(" column ");
  if (col_at == std::string_view::npos) return false;
  std::string_view col_digits = text.substr(col_at + 8);
  std::size_t line_at = text.rfind(" at line ", col_at);
  if (line_at == std::string_view::npos) return false;
  std::string_view line_digits = text.substr(line_at + 9, col_at - line_at - 9);
  auto all_digits = [](std::string_view d) {
    if (d.empty()) return false;
    for (char c : d) {
      if (c < '0' || c > '9') return false;
    }
    return true;
  };
  if (!all_digits(col_digits) || !all_digits(line_digits)) return false;
  auto l = std::from_chars(line_digits.data(), line_digits.data() + line_digits.size(), line);
  auto c = std::from_chars(col_digits.data(), col_digits.data() + col_digits.size(), column);
  if (l.ec != std::errc() || c.ec != std::errc()) return false;
  msg_len = line_at;
  return true;
}

}  // namespace

JsonError::JsonError(std::string message) : message_(std::move(message)) {
  std::size_t len, line, column;
  if (split_position(message_, len, line, column)) {
    message_.resize(len);
    line_ = line;
    column_ = column;
  }
}

JsonError::JsonError(std::string message, std::size_t line, std::size_t column)
    : message_(std::move(message)), line_(line), column_(column) {}

std::string JsonError::text() const {
  if (line_ == 0) return message_;
  std::string out = message_;
  out += " at line ";
  append_u64(out, line_);
  out += " column ";
  append_u64(out, column_);
  return out;
}

namespace {
// "{what}: {found}, expected {expected}".
std::string found_expected(std::string_view what, std::string_view found, std::string_view expected) {
  std::string s(what);
  s.append(": ").append(found).append(", expected ").append(expected);
  return s;
}
}  // namespace

std::string invalid_type_message(std::string_view found, std::string_view expected) {
  return found_expected("invalid type", found, expected);
}

std::string invalid_value_message(std::string_view found, std::string_view expected) {
  return found_expected("invalid value", found, expected);
}

std::string invalid_length_message(std::size_t length, std::string_view expected) {
  std::string s = "invalid length ";
  append_u64(s, length);
  s.append(", expected ").append(expected);
  return s;
}

std::string missing_field_message(std::string_view field) {
  std::string s = "missing field `";
  s.append(field).push_back('`');
  return s;
}

std::string duplicate_field_message(std::string_view field) {
  std::string s = "duplicate field `";
  s.append(field).push_back('`');
  return s;
}

std::string expected_names_text(const std::string_view* names, std::size_t count) {
  std::string s;
  if (count == 0) return "no variants";
  if (count == 1) {
    s.append("`").append(names[0]).append("`");
  } else if (count == 2) {
    s.append("`").append(names[0]).append("` or `").append(names[1]).append("`");
  } else {
    s = "one of ";
    for (std::size_t i = 0; i < count; ++i) {
      if (i) s.append(", ");
      s.append("`").append(names[i]).append("`");
    }
  }
  return s;
}

namespace {

// Appends `text` with its control bytes (C0 and DEL) escaped; with `quoted`, also the double
// quote and the backslash, as a string's description writes them.
void append_escaped(std::string& s, std::string_view text, bool quoted) {
  for (unsigned char c : text) {
    switch (c) {
      case '"':
        s += quoted ? "\\\"" : "\"";
        break;
      case '\\':
        s += quoted ? "\\\\" : "\\";
        break;
      case '\n':
        s += "\\n";
        break;
      case '\r':
        s += "\\r";
        break;
      case '\t':
        s += "\\t";
        break;
      case '\0':
        s += "\\0";
        break;
      default:
        if (c < 0x20 || c == 0x7F) {
          char digits[2];
          const auto end = std::to_chars(digits, digits + 2, static_cast<unsigned>(c), 16).ptr;
          s += "\\u{";
          s.append(digits, end);
          s += "}";
        } else {
          s.push_back(static_cast<char>(c));
        }
    }
  }
}

}  // namespace

std::string unknown_variant_message(std::string_view given, const std::string_view* names, std::size_t count) {
  std::string s = "unknown variant `";
  // The tag comes from the peer: its control bytes are escaped, so the text stays one line.
  append_escaped(s, given, false);
  s.append("`, expected ").append(expected_names_text(names, count));
  return s;
}

std::string elements_in_sequence_text(std::size_t count) {
  std::string s;
  append_u64(s, count);
  s.append(count == 1 ? " element in sequence" : " elements in sequence");
  return s;
}

std::string describe_string(std::string_view text) {
  std::string s = "string \"";
  append_escaped(s, text, true);
  s.push_back('"');
  return s;
}

void append_error_float(std::string& out, double value) {
  if (!std::isfinite(value)) {
    out += std::isnan(value) ? "NaN" : (value < 0 ? "-inf" : "inf");
    return;
  }
  if (value == std::trunc(value)) {
    // The shortest digits that read back ("d.ddde+X"), then zeros up to the point.
    char text[32];
    const std::string_view written(text,
                                   std::to_chars(text, text + sizeof text, value, std::chars_format::scientific).ptr);
    const auto e = written.find('e');
    int exponent = 0;
    std::from_chars(written.data() + e + (written[e + 1] == '+' ? 2 : 1), written.data() + written.size(), exponent);
    if (written[e + 1] == '-') exponent = -exponent;
    std::string digits;
    for (char c : written.substr(0, e)) {
      if (c != '.') digits += c;
    }
    const bool negative = digits.front() == '-';
    if (negative) digits.erase(0, 1);
    const int zeros = exponent - static_cast<int>(digits.size()) + 1;
    if (zeros >= 0) {
      if (negative) out += '-';
      out += digits;
      out.append(static_cast<std::size_t>(zeros), '0');
      out += ".0";
      return;
    }
  }
  append_f64(out, value);
}

std::string describe_float(double value) {
  std::string s = "floating point `";
  // JSON text holds no infinity or NaN; should one reach here, it is named rather than shown as null.
  if (!append_f64(s, value)) append_error_float(s, value);
  s.push_back('`');
  return s;
}

std::string describe_unsigned(unsigned long long value) {
  std::string s = "integer `";
  append_u64(s, value);
  s.push_back('`');
  return s;
}

std::string describe_signed(long long value) {
  std::string s = "integer `";
  if (value < 0) {
    s.push_back('-');
    append_u64(s, 0 - static_cast<unsigned long long>(value));
  } else {
    append_u64(s, static_cast<unsigned long long>(value));
  }
  s.push_back('`');
  return s;
}

std::string describe_bool(bool value) { return value ? "boolean `true`" : "boolean `false`"; }

}  // namespace vimo::json
