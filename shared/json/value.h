// The free JSON tree: members of the type any JSON value, and tool output read whole.
//
// Objects keep their members in a map sorted by key (byte order); when a key repeats while
// reading, the last value wins. Numbers are held as read: u64, negative i64, or f64.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "shared/json/error.h"
#include "shared/json/reader.h"
#include "shared/json/writer.h"

namespace vimo::json {

class JsonValue {
 public:
  using Array = std::vector<JsonValue>;
  using Object = std::map<std::string, JsonValue, std::less<>>;

  JsonValue() = default;                                                                                   // null
  JsonValue(std::nullptr_t) {}                                                                             // NOLINT
  JsonValue(bool v) : v_(v) {}                                                                             // NOLINT
  JsonValue(Number n) : v_(n) {}                                                                           // NOLINT
  JsonValue(int v) : v_(v < 0 ? Number::from_i64(v) : Number::from_u64(static_cast<std::uint64_t>(v))) {}  // NOLINT
  JsonValue(std::int64_t v)
      : v_(v < 0 ? Number::from_i64(v) : Number::from_u64(static_cast<std::uint64_t>(v))) {}  // NOLINT
  JsonValue(std::uint64_t v) : v_(Number::from_u64(v)) {}                                     // NOLINT
  JsonValue(double v) : v_(Number::from_f64(v)) {}                                            // NOLINT
  JsonValue(std::string v) : v_(std::move(v)) {}                                              // NOLINT
  JsonValue(std::string_view v) : v_(std::string(v)) {}                                       // NOLINT
  JsonValue(const char* v) : v_(std::string(v)) {}                                            // NOLINT
  JsonValue(Array v) : v_(std::move(v)) {}                                                    // NOLINT
  JsonValue(Object v) : v_(std::move(v)) {}                                                   // NOLINT

  bool is_null() const { return v_.index() == 0; }
  bool is_bool() const { return v_.index() == 1; }
  bool is_number() const { return v_.index() == 2; }
  bool is_string() const { return v_.index() == 3; }
  bool is_array() const { return v_.index() == 4; }
  bool is_object() const { return v_.index() == 5; }

  // Each gives nullptr when the value is of another type.
  const bool* as_bool() const { return std::get_if<bool>(&v_); }
  const Number* as_number() const { return std::get_if<Number>(&v_); }
  const std::string* as_string() const { return std::get_if<std::string>(&v_); }
  const Array* as_array() const { return std::get_if<Array>(&v_); }
  const Object* as_object() const { return std::get_if<Object>(&v_); }
  Array* as_array() { return std::get_if<Array>(&v_); }
  Object* as_object() { return std::get_if<Object>(&v_); }
  // True only for the JSON value true.
  bool is_true() const { return is_bool() && std::get<bool>(v_); }
  // The member of an object, or nullptr (also when this is not an object).
  const JsonValue* get(std::string_view key) const;

  void write(JsonWriter& w) const;
  std::string to_string() const;

  friend bool operator==(const JsonValue& a, const JsonValue& b);

 private:
  std::variant<std::nullptr_t, bool, Number, std::string, Array, Object> v_;
};

bool operator==(const Number& a, const Number& b);

// Appends one number of a free tree: u64 in decimal, i64 with '-', f64 in the 64-bit float form
// (null when not finite).
void write_json_number(JsonWriter& w, const Number& n);

// Reads one value of any kind from the text reader (depth-limited).
bool read_json_value(TextReader& r, JsonValue& out);

// The whole text as a free tree; only whitespace may follow the value.
JsonResult<JsonValue> parse_json_value_str(std::string_view text);

}  // namespace vimo::json
