// The compact JSON writer: one growing output buffer, string escaping, number forms and the member
// writers that append one member to the object being written.
//
// The output has no space and no line break anywhere. Strings are escaped by a 256-entry table;
// invalid UTF-8 inside a string is written as U+FFFD so that every text is valid UTF-8.
#pragma once

#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "shared/json/rfc3339.h"

namespace vimo::json {

// One growable byte buffer per text; the writer only appends. Room at least doubles when it grows.
class JsonWriter {
 public:
  JsonWriter() = default;
  explicit JsonWriter(std::size_t reserve) { buf_.reserve(reserve); }

  void reserve(std::size_t n) { buf_.reserve(n); }
  std::size_t size() const { return buf_.size(); }
  std::string_view view() const { return buf_; }
  // Hands the finished text over; the writer is empty afterwards.
  std::string take() { return std::move(buf_); }
  void clear() { buf_.clear(); }

  void raw(char c) { buf_.push_back(c); }
  void raw(std::string_view s) { buf_.append(s.data(), s.size()); }

  void null() { raw("null"); }
  void boolean(bool v) { v ? raw("true") : raw("false"); }
  void u64(std::uint64_t v);
  void i64(std::int64_t v);
  // Shortest form; null when not finite.
  void f32(float v);
  void f64(double v);
  // A quoted, escaped string.
  void string(std::string_view s) {
    buf_.push_back('"');
    escaped(s);
    buf_.push_back('"');
  }
  // The escaped characters of a string without the quotes.
  void escaped(std::string_view s);
  // An RFC 3339 UTC time as a string.
  void time(const UtcTime& t);

  std::string& buffer() { return buf_; }

 private:
  void escaped_slow(const unsigned char* p, const unsigned char* end);
  std::string buf_;
};

// The state of one object being written: whether a member has been written yet.
class ObjectWriter {
 public:
  // Writes the opening brace.
  explicit ObjectWriter(JsonWriter& w) : w_(w) { w_.raw('{'); }
  ObjectWriter(const ObjectWriter&) = delete;
  ObjectWriter& operator=(const ObjectWriter&) = delete;

  // Writes the separator if needed, the key and the colon; the caller writes the value.
  JsonWriter& key(std::string_view k) {
    if (!first_) w_.raw(',');
    first_ = false;
    w_.string(k);
    w_.raw(':');
    return w_;
  }
  // Writes the closing brace.
  void end() { w_.raw('}'); }
  JsonWriter& writer() { return w_; }
  bool has_member() const { return !first_; }

 private:
  JsonWriter& w_;
  bool first_ = true;
};

// Appends the escaped characters of a string (no quotes).
inline void write_json_string(JsonWriter& w, std::string_view text) { w.escaped(text); }
// Appends a value through its text form as a JSON string (timestamps).
inline void write_display_string(JsonWriter& w, const UtcTime& t) { w.time(t); }
inline void write_display_string(JsonWriter& w, std::string_view text) { w.string(text); }

// Member writers: a comma if a member was written before, the key, a colon and the value.
inline void write_string_field(ObjectWriter& o, std::string_view key, const std::string& v) {
  o.key(key).string(v);
}
inline void write_str_field(ObjectWriter& o, std::string_view key, std::string_view v) {
  o.key(key).string(v);
}
inline void write_optional_string_field(ObjectWriter& o, std::string_view key,
                                        const std::optional<std::string>& v) {
  JsonWriter& w = o.key(key);
  v ? w.string(*v) : w.null();
}
inline void write_bool_field(ObjectWriter& o, std::string_view key, bool v) { o.key(key).boolean(v); }
inline void write_u16_field(ObjectWriter& o, std::string_view key, std::uint16_t v) { o.key(key).u64(v); }
inline void write_u32_field(ObjectWriter& o, std::string_view key, std::uint32_t v) { o.key(key).u64(v); }
inline void write_u64_field(ObjectWriter& o, std::string_view key, std::uint64_t v) { o.key(key).u64(v); }
inline void write_i32_field(ObjectWriter& o, std::string_view key, std::int32_t v) { o.key(key).i64(v); }
inline void write_f32_field(ObjectWriter& o, std::string_view key, float v) { o.key(key).f32(v); }
inline void write_opt_u8_field(ObjectWriter& o, std::string_view key, std::optional<std::uint8_t> v) {
  JsonWriter& w = o.key(key);
  v ? w.u64(*v) : w.null();
}
inline void write_opt_u32_field(ObjectWriter& o, std::string_view key, std::optional<std::uint32_t> v) {
  JsonWriter& w = o.key(key);
  v ? w.u64(*v) : w.null();
}
inline void write_datetime_field(ObjectWriter& o, std::string_view key, const UtcTime& v) {
  o.key(key).time(v);
}
inline void write_opt_datetime_field(ObjectWriter& o, std::string_view key,
                                     const std::optional<UtcTime>& v) {
  JsonWriter& w = o.key(key);
  v ? w.time(*v) : w.null();
}
void write_string_list_field(ObjectWriter& o, std::string_view key, const std::vector<std::string>& v);
// The tag member of a tagged union; must be the first member of its object.
inline void write_type_tag(ObjectWriter& o, std::string_view key, std::string_view tag) {
  o.key(key).string(tag);
}

// Shortest decimal forms of floats (the texts the writer produces), for reuse in error texts.
std::string format_f32(float v);
std::string format_f64(double v);
// Appends the shortest form; returns false (nothing appended) when the value is not finite.
bool append_f32(std::string& out, float v);
bool append_f64(std::string& out, double v);
void append_u64(std::string& out, std::uint64_t v);

}  // namespace vimo::json
