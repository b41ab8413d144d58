// The compact JSON writer: one growing output buffer, string escaping, number forms and the member
// writers that append one member to the object being written.
//
// The output has no space and no line break anywhere. Strings are escaped by a 256-entry table;
// invalid UTF-8 inside a string is written as U+FFFD so that every text is valid UTF-8.
#pragma once

#include <array>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "shared/json/rfc3339.h"

namespace vimo::json {

// One growable byte buffer per text; the writer only appends. Room at least doubles when it grows
// (by realloc, so a large buffer is usually extended in place).
class JsonWriter {
 public:
  JsonWriter() = default;
  explicit JsonWriter(std::size_t reserve) { this->reserve(reserve); }
  JsonWriter(const JsonWriter&) = delete;
  JsonWriter& operator=(const JsonWriter&) = delete;
  JsonWriter(JsonWriter&& o) noexcept : p_(o.p_), n_(o.n_), cap_(o.cap_) {
    o.p_ = nullptr;
    o.n_ = o.cap_ = 0;
  }
  ~JsonWriter();

  void reserve(std::size_t n) {
    if (n > cap_) grow_to(n);
  }
  std::size_t size() const { return n_; }
  std::size_t capacity() const { return cap_; }
  std::string_view view() const { return {p_, n_}; }
  // The finished text; the writer is empty afterwards and keeps its room.
  std::string take() {
    std::string s(p_ ? p_ : "", n_);
    n_ = 0;
    return s;
  }
  void clear() { n_ = 0; }
  // Gives the room back when it grew past `limit` bytes.
  void shrink_if_above(std::size_t limit);

  // raw(char) and string() are inlined wherever they are called: together they write every
  // bracket, separator and key.
  [[gnu::always_inline]] void raw(char c) {
    if (n_ == cap_) grow_to(n_ + 1);
    p_[n_++] = c;
  }
  void append(const char* s, std::size_t n) {
    if (n == 0) return;  // s may be null then
    if (cap_ - n_ < n) grow_to(n_ + n);
    std::memcpy(p_ + n_, s, n);
    n_ += n;
  }
  void raw(std::string_view s) { append(s.data(), s.size()); }
  // Room for n more bytes; returns where they go. Commit with `advance`.
  char* room(std::size_t n) {
    if (cap_ - n_ < n) grow_to(n_ + n);
    return p_ + n_;
  }
  void advance(std::size_t n) { n_ += n; }

  void null() { append("null", 4); }
  void boolean(bool v) { v ? append("true", 4) : append("false", 5); }
  void u64(std::uint64_t v);
  void i64(std::int64_t v);
  // Shortest form; null when not finite.
  void f32(float v);
  void f64(double v);
  // A quoted, escaped string.
  [[gnu::always_inline]] void string(std::string_view s) {
    raw('"');
    escaped(s);
    raw('"');
  }
  // The escaped characters of a string without the quotes.
  void escaped(std::string_view s);
  // An RFC 3339 UTC time as a string.
  void time(const UtcTime& t);

 private:
  void grow_to(std::size_t need);
  char* p_ = nullptr;
  std::size_t n_ = 0;
  std::size_t cap_ = 0;
};

// The calling thread's writer, whose room is kept from one text to the next (and given back when
// it grew past 1 MiB); a nested use gets a writer of its own.
class ScratchWriter {
 public:
  ScratchWriter();
  ~ScratchWriter();
  ScratchWriter(const ScratchWriter&) = delete;
  ScratchWriter& operator=(const ScratchWriter&) = delete;
  JsonWriter& get() { return *w_; }

 private:
  JsonWriter* w_;
  JsonWriter local_;
};

// The state of one object being written: whether a member has been written yet.
class ObjectWriter {
 public:
  // Writes the opening brace.
  explicit ObjectWriter(JsonWriter& w) : w_(w) { w_.raw('{'); }
  ObjectWriter(const ObjectWriter&) = delete;
  ObjectWriter& operator=(const ObjectWriter&) = delete;

  // Writes the separator if needed, the key and the colon; the caller writes the value.
  [[gnu::always_inline]] JsonWriter& key(std::string_view k) {
    if (!first_) w_.raw(',');
    first_ = false;
    w_.string(k);
    w_.raw(':');
    return w_;
  }
  // Writes a member, or its start, given as constant text that begins with the separator (such
  // as `,"key":`); the separator is dropped for the first member.
  template <std::size_t N>
  [[gnu::always_inline]] JsonWriter& text_with_separator(const std::array<char, N>& text) {
    static_assert(N > 1);
    if (first_) {
      first_ = false;
      w_.append(text.data() + 1, N - 1);
    } else {
      w_.append(text.data(), N);
    }
    return w_;
  }
  // Writes the closing brace.
  void end() { w_.raw('}'); }
  JsonWriter& writer() { return w_; }

 private:
  JsonWriter& w_;
  bool first_ = true;
};

// Whether a text is written in a JSON string as it is (printable ASCII other than the quotation
// mark and the backslash), so that its quoted form can be made at compile time.
constexpr bool is_plain_json_text(std::string_view s) {
  for (char c : s) {
    if (c < 0x20 || c > 0x7E || c == '"' || c == '\\') return false;
  }
  return true;
}

// The constant text `,"key":` of a member key that is plain JSON text.
template <std::size_t N>
constexpr std::array<char, N + 4> separated_key_text(std::string_view key) {
  std::array<char, N + 4> t{};
  t[0] = ',';
  t[1] = '"';
  for (std::size_t i = 0; i < N; ++i) t[i + 2] = key[i];
  t[N + 2] = '"';
  t[N + 3] = ':';
  return t;
}

// The constant text `,"key":"value"` of a member whose key and string value are plain JSON text.
template <std::size_t K, std::size_t V>
constexpr std::array<char, K + V + 6> separated_string_member_text(std::string_view key, std::string_view value) {
  std::array<char, K + V + 6> t{};
  auto head = separated_key_text<K>(key);
  for (std::size_t i = 0; i < K + 4; ++i) t[i] = head[i];
  t[K + 4] = '"';
  for (std::size_t i = 0; i < V; ++i) t[K + 5 + i] = value[i];
  t[K + V + 5] = '"';
  return t;
}

// Appends a value through its text form as a JSON string (timestamps).
inline void write_display_string(JsonWriter& w, const UtcTime& t) { w.time(t); }
inline void write_display_string(JsonWriter& w, std::string_view text) { w.string(text); }

// Member writers: a comma if a member was written before, the key, a colon and the value.
inline void write_string_field(ObjectWriter& o, std::string_view key, const std::string& v) { o.key(key).string(v); }
inline void write_optional_string_field(ObjectWriter& o, std::string_view key, const std::optional<std::string>& v) {
  JsonWriter& w = o.key(key);
  v ? w.string(*v) : w.null();
}
inline void write_bool_field(ObjectWriter& o, std::string_view key, bool v) { o.key(key).boolean(v); }
inline void write_u16_field(ObjectWriter& o, std::string_view key, std::uint16_t v) { o.key(key).u64(v); }
inline void write_u32_field(ObjectWriter& o, std::string_view key, std::uint32_t v) { o.key(key).u64(v); }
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
inline void write_datetime_field(ObjectWriter& o, std::string_view key, const UtcTime& v) { o.key(key).time(v); }
inline void write_opt_datetime_field(ObjectWriter& o, std::string_view key, const std::optional<UtcTime>& v) {
  JsonWriter& w = o.key(key);
  v ? w.time(*v) : w.null();
}
void write_string_list_field(ObjectWriter& o, std::string_view key, const std::vector<std::string>& v);
// The tag member of a tagged union; must be the first member of its object.
inline void write_type_tag(ObjectWriter& o, std::string_view key, std::string_view tag) { o.key(key).string(tag); }

// Appends a quoted, escaped string to a text.
void append_json_string(std::string& out, std::string_view text);

// Shortest decimal forms of floats (the texts the writer produces), for reuse in error texts.
std::string format_f32(float v);
std::string format_f64(double v);
// Appends the shortest form; returns false (nothing appended) when the value is not finite.
bool append_f32(std::string& out, float v);
bool append_f64(std::string& out, double v);
void append_u64(std::string& out, std::uint64_t v);

}  // namespace vimo::json
