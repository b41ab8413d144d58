// Codecs: how each type of value is read (from a buffered value, or straight from the text) and
// written. Here the texts, booleans, numbers, times, free JSON values, optionals, lists and
// enumerations; records and kinds are in records.h, tagged unions in unions.h. A further type
// gets a JSON form by a `Codec<T>` specialization with the same four members (expected, both
// reads, write; shared/records/secret_json.h has one). Last, the entry points that read and
// write a value of any declared type.
#pragma once

#include <cstdint>
#include <cstring>
#include <deque>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "shared/json/buffered.h"
#include "shared/json/describe/tables.h"
#include "shared/json/error.h"
#include "shared/json/reader.h"
#include "shared/json/rfc3339.h"
#include "shared/json/value.h"
#include "shared/json/writer.h"

namespace vimo::json {

// A buffered read that met a value of the wrong type: sets the error against `expected` and
// returns false.
inline bool fail_type(const BufferedValue& v, std::string_view expected, std::string& err) {
  err = invalid_type_message(v.describe(), expected);
  return false;
}

namespace detail {

template <class T>
inline constexpr bool dependent_false = false;

// Whether every name is non-empty and none stands twice (keys of a table, tags of a union, wire
// strings of an enumeration).
template <std::size_t N>
constexpr bool distinct_nonempty(const std::array<std::string_view, N>& names) {
  for (std::size_t i = 0; i < N; ++i) {
    if (names[i].empty()) return false;
    for (std::size_t j = 0; j < i; ++j) {
      if (names[i] == names[j]) return false;
    }
  }
  return true;
}

// Exact comparison of two short texts (keys, tags, wire strings) without a library call: the
// lengths first, then whole words, the last one overlapping the one before.
inline bool key_equals(std::string_view a, std::string_view b) {
  const std::size_t n = a.size();
  if (n != b.size()) return false;
  const char* x = a.data();
  const char* y = b.data();
  auto word8 = [](const char* p) {
    std::uint64_t w;
    std::memcpy(&w, p, 8);
    return w;
  };
  auto word4 = [](const char* p) {
    std::uint32_t w;
    std::memcpy(&w, p, 4);
    return w;
  };
  if (n >= 8) {
    for (std::size_t i = 0; i + 8 < n; i += 8) {
      if (word8(x + i) != word8(y + i)) return false;
    }
    return word8(x + n - 8) == word8(y + n - 8);
  }
  if (n >= 4) return word4(x) == word4(y) && word4(x + n - 4) == word4(y + n - 4);
  for (std::size_t i = 0; i < n; ++i) {
    if (x[i] != y[i]) return false;
  }
  return true;
}

// "remote_desktop_request" -> "RemoteDesktopRequest".
std::string camel_case(std::string_view tag);
// "struct {name}" or "struct variant {union}::{Kind}".
std::string record_description(std::string_view name, bool is_kind, std::string_view union_name);
// The same " with N elements" (" with 1 element").
std::string counted_description(std::string_view name, bool is_kind, std::string_view union_name, std::size_t count);

template <class I>
constexpr std::string_view integer_name() {
  if constexpr (std::is_same_v<I, std::uint8_t>)
    return "u8";
  else if constexpr (std::is_same_v<I, std::uint16_t>)
    return "u16";
  else if constexpr (std::is_same_v<I, std::uint32_t>)
    return "u32";
  else if constexpr (std::is_same_v<I, std::uint64_t>)
    return "u64";
  else if constexpr (std::is_same_v<I, std::int8_t>)
    return "i8";
  else if constexpr (std::is_same_v<I, std::int16_t>)
    return "i16";
  else if constexpr (std::is_same_v<I, std::int32_t>)
    return "i32";
  else if constexpr (std::is_same_v<I, std::int64_t>)
    return "i64";
  else
    static_assert(dependent_false<I>, "unsupported integer width");
}

// An integer member from a number of any class: the message on failure.
template <class I>
bool number_to_integer(const Number& n, I& out, std::string& err) {
  constexpr std::string_view name = integer_name<I>();
  switch (n.kind) {
    case Number::Kind::u64:
      if (n.u > static_cast<std::uint64_t>(std::numeric_limits<I>::max())) {
        err = invalid_value_message(describe_unsigned(n.u), name);
        return false;
      }
      out = static_cast<I>(n.u);
      return true;
    case Number::Kind::i64:
      if constexpr (std::is_signed_v<I>) {
        if (n.i >= static_cast<std::int64_t>(std::numeric_limits<I>::min())) {
          out = static_cast<I>(n.i);
          return true;
        }
      }
      err = invalid_value_message(describe_signed(n.i), name);
      return false;
    case Number::Kind::f64:
      break;
  }
  err = invalid_type_message(describe_float(n.f), name);
  return false;
}

inline float number_to_f32(const Number& n) {
  switch (n.kind) {
    case Number::Kind::u64:
      return static_cast<float>(n.u);
    case Number::Kind::i64:
      return static_cast<float>(n.i);
    case Number::Kind::f64:
      break;
  }
  return static_cast<float>(n.f);
}

bool buffered_to_json_value(const BufferedValue& v, JsonValue& out);

}  // namespace detail

// ---------------------------------------------------------------------------------------------
// Codecs: how each type of value is read and written.

template <class T>
struct Codec {
  static_assert(detail::dependent_false<T>,
                "this type has no JSON form: declare json_record, json_enum or json_union for it");
};

template <>
struct Codec<std::string> {
  static std::string expected() { return "a string"; }
  static bool read(const BufferedValue& v, std::string& out, std::string& err) {
    if (v.kind() != BufferedValue::Kind::string) return fail_type(v, "a string", err);
    out.assign(v.as_string());
    return true;
  }
  static bool read(TextReader& r, std::string& out) {
    int c = r.peek_ws();
    if (c == '"') {
      r.eat();
      std::string_view s;
      if (!r.parse_string(s)) return false;
      out.assign(s);
      return true;
    }
    if (c == -1) return r.fail_peek(syntax::kEofWhileParsingValue);
    return r.fail_invalid_type("a string");
  }
  static void write(JsonWriter& w, const std::string& v) { w.string(v); }
};

template <>
struct Codec<bool> {
  static std::string expected() { return "a boolean"; }
  static bool read(const BufferedValue& v, bool& out, std::string& err) {
    if (v.kind() != BufferedValue::Kind::boolean) return fail_type(v, "a boolean", err);
    out = v.as_bool();
    return true;
  }
  static bool read(TextReader& r, bool& out) {
    int c = r.peek_ws();
    if (c == 't') {
      r.eat();
      out = true;
      return r.parse_ident("rue");
    }
    if (c == 'f') {
      r.eat();
      out = false;
      return r.parse_ident("alse");
    }
    if (c == -1) return r.fail_peek(syntax::kEofWhileParsingValue);
    return r.fail_invalid_type("a boolean");
  }
  static void write(JsonWriter& w, bool v) { w.boolean(v); }
};

template <class I>
requires(std::is_integral_v<I> && !std::is_same_v<I, bool> && !std::is_same_v<I, char>) struct Codec<I> {
  static std::string expected() { return std::string(detail::integer_name<I>()); }
  static bool read(const BufferedValue& v, I& out, std::string& err) {
    if (!v.is_number()) return fail_type(v, detail::integer_name<I>(), err);
    return detail::number_to_integer(v.number(), out, err);
  }
  static bool read(TextReader& r, I& out) {
    int c = r.peek_ws();
    if (c == '-' || (c >= '0' && c <= '9')) {
      Number n;
      if (!r.parse_number(n)) return false;
      std::string err;
      if (detail::number_to_integer(n, out, err)) return true;
      r.fail_value(std::move(err));
      r.fix_position();
      return false;
    }
    if (c == -1) return r.fail_peek(syntax::kEofWhileParsingValue);
    return r.fail_invalid_type(detail::integer_name<I>());
  }
  static void write(JsonWriter& w, I v) {
    if constexpr (std::is_signed_v<I>) {
      w.i64(v);
    } else {
      w.u64(v);
    }
  }
};

template <class F>
requires std::is_floating_point_v<F>
struct Codec<F> {
  static constexpr std::string_view kName = std::is_same_v<F, float> ? "f32" : "f64";
  static std::string expected() { return std::string(kName); }
  static F convert(const Number& n) {
    if constexpr (std::is_same_v<F, float>) {
      return detail::number_to_f32(n);
    } else {
      return static_cast<F>(n.as_double());
    }
  }
  static bool read(const BufferedValue& v, F& out, std::string& err) {
    if (!v.is_number()) return fail_type(v, kName, err);
    out = convert(v.number());
    return true;
  }
  static bool read(TextReader& r, F& out) {
    int c = r.peek_ws();
    if (c == '-' || (c >= '0' && c <= '9')) {
      Number n;
      if (!r.parse_number(n)) return false;
      out = convert(n);
      return true;
    }
    if (c == -1) return r.fail_peek(syntax::kEofWhileParsingValue);
    return r.fail_invalid_type(kName);
  }
  static void write(JsonWriter& w, F v) {
    if constexpr (std::is_same_v<F, float>) {
      w.f32(v);
    } else {
      w.f64(v);
    }
  }
};

template <>
struct Codec<UtcTime> {
  static constexpr std::string_view kExpected = "an RFC 3339 formatted date and time string";
  static std::string expected() { return std::string(kExpected); }
  static bool read(const BufferedValue& v, UtcTime& out, std::string& err) {
    if (v.kind() != BufferedValue::Kind::string) return fail_type(v, kExpected, err);
    std::string_view perr;
    auto t = parse_rfc3339(v.as_string(), &perr);
    if (!t) {
      err = std::string(perr);
      return false;
    }
    out = *t;
    return true;
  }
  static bool read(TextReader& r, UtcTime& out) {
    int c = r.peek_ws();
    if (c == '"') {
      r.eat();
      std::string_view s;
      if (!r.parse_string(s)) return false;
      std::string_view perr;
      auto t = parse_rfc3339(s, &perr);
      if (!t) {
        r.fail_value(std::string(perr));
        r.fix_position();
        return false;
      }
      out = *t;
      return true;
    }
    if (c == -1) return r.fail_peek(syntax::kEofWhileParsingValue);
    return r.fail_invalid_type(kExpected);
  }
  static void write(JsonWriter& w, const UtcTime& v) { w.time(v); }
};

template <>
struct Codec<JsonValue> {
  static std::string expected() { return "any valid JSON value"; }
  static bool read(const BufferedValue& v, JsonValue& out, std::string&) {
    return detail::buffered_to_json_value(v, out);
  }
  static bool read(TextReader& r, JsonValue& out) { return read_json_value(r, out); }
  static void write(JsonWriter& w, const JsonValue& v) { v.write(w); }
};

template <class E>
struct Codec<std::optional<E>> {
  static std::string expected() { return Codec<E>::expected(); }
  static bool read(const BufferedValue& v, std::optional<E>& out, std::string& err) {
    if (v.is_null()) {
      out.reset();
      return true;
    }
    return Codec<E>::read(v, out.emplace(), err);
  }
  static bool read(TextReader& r, std::optional<E>& out) {
    if (r.peek_ws() == 'n') {
      r.eat();
      out.reset();
      return r.parse_ident("ull");
    }
    return Codec<E>::read(r, out.emplace());
  }
  static void write(JsonWriter& w, const std::optional<E>& v) {
    if (v) {
      Codec<E>::write(w, *v);
    } else {
      w.null();
    }
  }
};

namespace detail {
template <class L>
struct ListCodec {
  using E = typename L::value_type;
  static std::string expected() { return "a sequence"; }
  static bool read(const BufferedValue& v, L& out, std::string& err) {
    if (v.kind() != BufferedValue::Kind::array) return fail_type(v, "a sequence", err);
    out.clear();
    for (const auto& item : v.items()) {
      if (!Codec<E>::read(item, out.emplace_back(), err)) return false;
    }
    return true;
  }
  static bool read(TextReader& r, L& out) {
    int c = r.peek_ws();
    if (c != '[') {
      if (c == -1) return r.fail_peek(syntax::kEofWhileParsingValue);
      return r.fail_invalid_type("a sequence");
    }
    if (!r.enter()) return false;
    r.eat();
    out.clear();
    bool first = true;
    for (;;) {
      int has = r.next_element(first);
      if (has < 0) return false;
      if (has == 0) break;
      if (!Codec<E>::read(r, out.emplace_back())) return false;
    }
    r.leave();
    return r.end_seq();
  }
  static void write(JsonWriter& w, const L& v) {
    w.raw('[');
    bool first = true;
    for (const auto& e : v) {
      if (!first) w.raw(',');
      first = false;
      Codec<E>::write(w, e);
    }
    w.raw(']');
  }
};
}  // namespace detail

template <class E>
struct Codec<std::vector<E>> : detail::ListCodec<std::vector<E>> {};
template <class E>
struct Codec<std::deque<E>> : detail::ListCodec<std::deque<E>> {};

// ---------------------------------------------------------------------------------------------
// Enumerations

namespace detail {
template <class E>
constexpr bool enum_table_valid() {
  constexpr auto& t = tables::enum_table<E>;
  if (t.name.empty() || !distinct_nonempty(t.wire)) return false;
  for (std::size_t i = 0; i < t.values.size(); ++i) {
    if (static_cast<std::size_t>(t.values[i]) != i) return false;
  }
  return true;
}

template <class E>
int find_wire(std::string_view text) {
  constexpr auto& t = tables::enum_table<E>;
  for (std::size_t i = 0; i < t.wire.size(); ++i) {
    if (key_equals(t.wire[i], text)) return static_cast<int>(i);
  }
  return -1;
}
}  // namespace detail

// The wire string of an enumeration value.
template <tables::HasEnumTable E>
constexpr std::string_view wire_name(E v) {
  return tables::enum_table<E>.wire[static_cast<std::size_t>(v)];
}

// The value whose wire string is exactly `text`, or the unknown-variant error (no position).
template <tables::HasEnumTable E>
JsonResult<E> enum_from_wire(std::string_view text) {
  constexpr auto& t = tables::enum_table<E>;
  int i = detail::find_wire<E>(text);
  if (i < 0) return JsonError(unknown_variant_message(text, t.wire.data(), t.wire.size()));
  return t.values[static_cast<std::size_t>(i)];
}

template <tables::HasEnumTable E>
struct Codec<E> {
  static_assert(detail::enum_table_valid<E>(),
                "an enumeration table lists every value once, in declaration order (0, 1, 2, ...), "
                "each with its own non-empty wire string");
  static constexpr auto& table = tables::enum_table<E>;
  static std::string expected() { return "string or map"; }
  static bool by_name(std::string_view s, E& out, std::string& err) {
    int i = detail::find_wire<E>(s);
    if (i < 0) {
      err = unknown_variant_message(s, table.wire.data(), table.wire.size());
      return false;
    }
    out = table.values[static_cast<std::size_t>(i)];
    return true;
  }
  static bool read(const BufferedValue& v, E& out, std::string& err) {
    if (v.kind() == BufferedValue::Kind::string) return by_name(v.as_string(), out, err);
    if (v.kind() == BufferedValue::Kind::object) {
      auto m = v.members();
      if (m.size() != 1) {
        err = invalid_value_message("map", "map with a single key");
        return false;
      }
      if (!by_name(m[0].key, out, err)) return false;
      const BufferedValue& inner = m[0].value;
      if (inner.is_null() || (inner.kind() == BufferedValue::Kind::object && inner.members().empty())) {
        return true;
      }
      return fail_type(inner, table.unit_expected, err);
    }
    return fail_type(v, "string or map", err);
  }
  static bool read(TextReader& r, E& out) {
    int c = r.peek_ws();
    std::string err;
    if (c == '"') {
      r.eat();
      std::string_view s;
      if (!r.parse_string(s)) return false;
      if (by_name(s, out, err)) return true;
      r.fail_value(std::move(err));
      r.fix_position();
      return false;
    }
    if (c == '{') {
      if (!r.enter()) return false;
      r.eat();
      if (r.peek_ws() != '"') return r.fail_invalid_type("variant identifier");
      r.eat();
      std::string_view s;
      if (!r.parse_string(s)) return false;
      if (!by_name(s, out, err)) {
        r.fail_value(std::move(err));
        r.fix_position();
        return false;
      }
      if (!r.colon()) return false;
      int d = r.peek_ws();
      if (d != 'n') {
        if (d == -1) return r.fail_peek(syntax::kEofWhileParsingValue);
        return r.fail_invalid_type(table.unit_expected);
      }
      r.eat();
      if (!r.parse_ident("ull")) return false;
      r.leave();
      int e = r.peek_ws();
      if (e == '}') {
        r.eat();
        return true;
      }
      return r.fail_here(e == -1 ? syntax::kEofWhileParsingObject : syntax::kExpectedValue);
    }
    return r.fail_peek(c == -1 ? syntax::kEofWhileParsingValue : syntax::kExpectedValue);
  }
  static void write(JsonWriter& w, E v) { w.string(wire_name(v)); }
};

// ---------------------------------------------------------------------------------------------
// Entry points

// Appends the JSON text of a value.
template <class T>
void write_json(JsonWriter& w, const T& v) {
  Codec<T>::write(w, v);
}

// Appends one member holding a value of any declared type.
template <class T>
void write_field(ObjectWriter& o, std::string_view key, const T& v) {
  Codec<T>::write(o.key(key), v);
}

// The compact text of a value.
template <class T>
std::string to_json_string(const T& v) {
  ScratchWriter scratch;
  JsonWriter& w = scratch.get();
  w.reserve(128);
  Codec<T>::write(w, v);
  return w.take();
}

// Decodes a buffered value (no position on errors).
template <class T>
JsonResult<T> read_buffered(const BufferedValue& v) {
  T out{};
  std::string err;
  if (!Codec<T>::read(v, out, err)) return JsonError(std::move(err));
  return out;
}

// A whole text read directly into a value (records of files and answers): errors carry line and
// column; unknown members are skipped without the depth limit; only whitespace may follow.
template <class T>
JsonResult<T> parse_record_text(std::string_view text, bool validate_utf8 = false) {
  TextReader r(text, validate_utf8);
  T out{};
  if (!Codec<T>::read(r, out) || !r.finish()) return r.take_error();
  return out;
}

}  // namespace vimo::json
