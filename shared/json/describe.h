// Descriptor tables: every record, enumeration and tagged union of the protocol is declared once,
// as data, and read, written and described by the one generic code below.
//
// Declaring a record (members in declaration order; that order is the written order and the
// order of the array form):
//
//   struct IceServer {
//     std::vector<std::string> urls;
//     std::optional<std::string> username;
//     std::optional<std::string> credential;
//   };
//   constexpr auto json_record(const IceServer*) {
//     using namespace json;
//     return record<IceServer>("IceServer",
//         required("urls", &IceServer::urls),
//         optional("username", &IceServer::username, WhenNone::leave_out),
//         optional("credential", &IceServer::credential, WhenNone::leave_out));
//   }
//
// Absence classes (what a reader does when the key is absent, and in the array form):
//   required(key, &T::m)                         absent: "missing field"; array: must be there
//   optional(key, &T::m, WhenNone::...)          std::optional; absent or null: none; array: the
//                                                element must be there (null allowed)
//   optional_defaulted(key, &T::m, WhenNone::...) as optional, but the array may end before it
//   defaulted(key, &T::m[, make_default])         absent: the default (the member's value in a
//                                                default-constructed record, or make_default());
//                                                null is an error; the array may end before it
// WhenNone::write_null writes a none as `null`, WhenNone::leave_out leaves the member out.
// `.omit_when_default()` on a defaulted member leaves it out when it equals its default.
// `.no_array_default()` keeps a member's absence value to the object form: in the array form its
// element must be there.
//
// Declaring an enumeration (every value, in declaration order, with its wire string; the enum's
// values must be 0, 1, 2, ... in that order; `.unit_text(text)` names what the value of a
// one-key object form is expected to be, "unit" by default):
//
//   enum class VideoCodec : std::uint8_t { H264Software, H264Hardware };
//   constexpr auto json_enum(const VideoCodec*) {
//     using namespace json;
//     return enumeration("VideoCodec", wire(VideoCodec::H264Software, "h264_software"),
//                        wire(VideoCodec::H264Hardware, "h264_hardware"));
//   }
//
// Declaring a tagged union: one struct per kind with a `kind` table (its name is the wire tag),
// the union as a std::variant of the kinds in declaration order, and a `tagged_union` table:
//
//   struct ProcessStop { std::uint32_t pid = 0; };
//   constexpr auto json_record(const ProcessStop*) {
//     return json::kind<ProcessStop>("process_stop", json::required("pid", &ProcessStop::pid));
//   }
//   struct ServiceStop { std::string name; };
//   constexpr auto json_record(const ServiceStop*) { ... "service_stop" ... }
//   using SystemExplorerAction = std::variant<ProcessStop, ServiceStop>;
//   constexpr auto json_union(const SystemExplorerAction*) {
//     return json::tagged_union<SystemExplorerAction>("SystemExplorerAction", "kind");
//   }
//
// The hooks (json_record, json_enum, json_union) are found by argument-dependent lookup, so they
// go in the namespace of the type (for a union, the namespace of its kinds). A message kind that
// carries the envelope declares `defaulted("envelope", &K::envelope, &Envelope::now)` as its last
// member (checked at compile time).
//
// Use: to_json_string(value), write_json(writer, value), write_field(object, key, value),
// parse_union_text<U>(text) for a whole received message, parse_record_text<T>(text) for a record
// read directly from a file, read_buffered<T>(buffered value) for nested values.
#pragma once

#include <array>
#include <cstdint>
#include <cstring>
#include <deque>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "shared/json/buffered.h"
#include "shared/json/error.h"
#include "shared/json/reader.h"
#include "shared/json/rfc3339.h"
#include "shared/json/value.h"
#include "shared/json/writer.h"

namespace vimo::json {

// ---------------------------------------------------------------------------------------------
// Tables

enum class Absence : std::uint8_t { required, optional, optional_defaulted, defaulted };
enum class WhenNone : std::uint8_t { write_null, leave_out };

template <class T>
struct is_std_optional : std::false_type {};
template <class T>
struct is_std_optional<std::optional<T>> : std::true_type {};

template <class Owner, class M>
struct Member {
  using owner_type = Owner;
  using value_type = M;
  std::string_view key;
  M Owner::*ptr;
  Absence absence;
  bool leave_out_none = false;
  bool leave_out_default = false;
  bool has_make_default = false;
  M (*make_default)() = nullptr;
  bool required_in_array = false;

  // A member whose absence value applies in the object form only: in the array form its element
  // must be there, as for a required member.
  constexpr Member no_array_default() const {
    Member m = *this;
    m.required_in_array = true;
    return m;
  }

  // A defaulted member that is left out when it equals its default.
  constexpr Member omit_when_default() const {
    Member m = *this;
    m.leave_out_default = true;
    return m;
  }
};

template <class O, class M>
constexpr Member<O, M> required(std::string_view key, M O::*ptr) {
  static_assert(!is_std_optional<M>::value,
                "a std::optional member is declared with optional() or optional_defaulted()");
  return {key, ptr, Absence::required};
}

template <class O, class M>
constexpr Member<O, M> optional(std::string_view key, M O::*ptr, WhenNone when_none) {
  static_assert(is_std_optional<M>::value, "optional() needs a std::optional member");
  return {key, ptr, Absence::optional, when_none == WhenNone::leave_out};
}

template <class O, class M>
constexpr Member<O, M> optional_defaulted(std::string_view key, M O::*ptr, WhenNone when_none) {
  static_assert(is_std_optional<M>::value, "optional_defaulted() needs a std::optional member");
  return {key, ptr, Absence::optional_defaulted, when_none == WhenNone::leave_out};
}

template <class O, class M>
constexpr Member<O, M> defaulted(std::string_view key, M O::*ptr) {
  static_assert(!is_std_optional<M>::value,
                "a std::optional member is declared with optional_defaulted(), not defaulted()");
  return {key, ptr, Absence::defaulted};
}
template <class O, class M>
constexpr Member<O, M> defaulted(std::string_view key, M O::*ptr, M (*make_default)()) {
  static_assert(!is_std_optional<M>::value,
                "a std::optional member is declared with optional_defaulted(), not defaulted()");
  return {key, ptr, Absence::defaulted, false, false, true, make_default};
}

template <class T, class... Ms>
struct RecordTable {
  using type = T;
  static constexpr std::size_t size = sizeof...(Ms);
  std::string_view name;  // a record's name, or a kind's wire tag
  bool is_kind = false;
  std::tuple<Ms...> members;
};

template <class T, class... Ms>
constexpr RecordTable<T, Ms...> record(std::string_view name, Ms... members) {
  static_assert((std::is_same_v<T, typename Ms::owner_type> && ...),
                "every member of a record table is a member of that record");
  return {name, false, std::tuple<Ms...>(members...)};
}

// A kind of a tagged union: `tag` is its wire tag (snake_case); its name in error texts is the
// tag in CamelCase.
template <class T, class... Ms>
constexpr RecordTable<T, Ms...> kind(std::string_view tag, Ms... members) {
  static_assert((std::is_same_v<T, typename Ms::owner_type> && ...),
                "every member of a kind table is a member of that kind");
  return {tag, true, std::tuple<Ms...>(members...)};
}

template <class E>
struct Wire {
  E value;
  std::string_view text;
};
template <class E>
constexpr Wire<E> wire(E value, std::string_view text) {
  static_assert(std::is_enum_v<E>, "wire() names a value of an enumeration");
  return {value, text};
}

template <class E, std::size_t N>
struct EnumTable {
  std::string_view name;
  std::array<E, N> values;
  std::array<std::string_view, N> wire;
  // What a one-key object's value other than null or {} is reported against.
  std::string_view unit_expected = "unit";

  constexpr EnumTable unit_text(std::string_view expected) const {
    EnumTable t = *this;
    t.unit_expected = expected;
    return t;
  }
};

template <class E, class... W>
constexpr EnumTable<E, 1 + sizeof...(W)> enumeration(std::string_view name, Wire<E> first, W... rest) {
  static_assert((std::is_same_v<W, Wire<E>> && ...), "every wire() of an enumeration names the same enum");
  return {name, {first.value, rest.value...}, {first.text, rest.text...}};
}

template <class U>
struct UnionTable {
  std::string_view name;
  std::string_view tag_key;
};
template <class U>
constexpr UnionTable<U> tagged_union(std::string_view name, std::string_view tag_key) {
  return {name, tag_key};
}

// Types that must be the last member of any table that has them (the message envelope).
template <class T>
struct must_be_last_member : std::false_type {};

// ---------------------------------------------------------------------------------------------
// Hook detection

namespace detail {
void json_record() = delete;
void json_enum() = delete;
void json_union() = delete;

template <class T>
concept HasRecordTable = requires { json_record(static_cast<const T*>(nullptr)); };
template <class T>
concept HasEnumTable = std::is_enum_v<T> && requires { json_enum(static_cast<const T*>(nullptr)); };
template <class T>
concept HasUnionTable = requires { json_union(static_cast<const T*>(nullptr)); };

template <class T>
inline constexpr auto record_table = json_record(static_cast<const T*>(nullptr));
template <class T>
inline constexpr auto enum_table = json_enum(static_cast<const T*>(nullptr));
template <class T>
inline constexpr auto union_table = json_union(static_cast<const T*>(nullptr));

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

inline bool key_equals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::memcmp(a.data(), b.data(), a.size()) == 0;
}

// "remote_desktop_request" -> "RemoteDesktopRequest".
std::string camel_case(std::string_view tag);
// "struct {name}" or "struct variant {union}::{Kind}".
std::string record_description(std::string_view name, bool is_kind, std::string_view union_name);
// The same " with N elements" (" with 1 element").
std::string counted_description(std::string_view name, bool is_kind, std::string_view union_name,
                                std::size_t count);

inline bool fail_type(const BufferedValue& v, std::string_view expected, std::string& err) {
  err = invalid_type_message(v.describe(), expected);
  return false;
}

template <class I>
constexpr std::string_view integer_name() {
  if constexpr (std::is_same_v<I, std::uint8_t>) return "u8";
  else if constexpr (std::is_same_v<I, std::uint16_t>) return "u16";
  else if constexpr (std::is_same_v<I, std::uint32_t>) return "u32";
  else if constexpr (std::is_same_v<I, std::uint64_t>) return "u64";
  else if constexpr (std::is_same_v<I, std::int8_t>) return "i8";
  else if constexpr (std::is_same_v<I, std::int16_t>) return "i16";
  else if constexpr (std::is_same_v<I, std::int32_t>) return "i32";
  else if constexpr (std::is_same_v<I, std::int64_t>) return "i64";
  else static_assert(dependent_false<I>, "unsupported integer width");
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
    case Number::Kind::u64: return static_cast<float>(n.u);
    case Number::Kind::i64: return static_cast<float>(n.i);
    case Number::Kind::f64: break;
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
    if (v.kind() != BufferedValue::Kind::string) return detail::fail_type(v, "a string", err);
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
    if (v.kind() != BufferedValue::Kind::boolean) return detail::fail_type(v, "a boolean", err);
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
  requires(std::is_integral_v<I> && !std::is_same_v<I, bool> && !std::is_same_v<I, char>)
struct Codec<I> {
  static std::string expected() { return std::string(detail::integer_name<I>()); }
  static bool read(const BufferedValue& v, I& out, std::string& err) {
    if (!v.is_number()) return detail::fail_type(v, detail::integer_name<I>(), err);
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
    if (!v.is_number()) return detail::fail_type(v, kName, err);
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
    if (v.kind() != BufferedValue::Kind::string) return detail::fail_type(v, kExpected, err);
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
  constexpr auto& t = enum_table<E>;
  if (t.name.empty() || !distinct_nonempty(t.wire)) return false;
  for (std::size_t i = 0; i < t.values.size(); ++i) {
    if (static_cast<std::size_t>(t.values[i]) != i) return false;
  }
  return true;
}

template <class E>
int find_wire(std::string_view text) {
  constexpr auto& t = enum_table<E>;
  for (std::size_t i = 0; i < t.wire.size(); ++i) {
    if (key_equals(t.wire[i], text)) return static_cast<int>(i);
  }
  return -1;
}
}  // namespace detail

// The wire string of an enumeration value.
template <detail::HasEnumTable E>
constexpr std::string_view wire_name(E v) {
  return detail::enum_table<E>.wire[static_cast<std::size_t>(v)];
}

// The value whose wire string is exactly `text`, or the unknown-variant error (no position).
template <detail::HasEnumTable E>
JsonResult<E> enum_from_wire(std::string_view text) {
  constexpr auto& t = detail::enum_table<E>;
  int i = detail::find_wire<E>(text);
  if (i < 0) return JsonError(unknown_variant_message(text, t.wire.data(), t.wire.size()));
  return t.values[static_cast<std::size_t>(i)];
}

template <detail::HasEnumTable E>
struct Codec<E> {
  static_assert(detail::enum_table_valid<E>(),
                "an enumeration table lists every value once, in declaration order (0, 1, 2, ...), "
                "each with its own non-empty wire string");
  static constexpr auto& table = detail::enum_table<E>;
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
      return detail::fail_type(inner, table.unit_expected, err);
    }
    return detail::fail_type(v, "string or map", err);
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
// Records and kinds

namespace detail {

template <class T>
concept IsRecord = HasRecordTable<T> && !record_table<T>.is_kind;
template <class T>
concept IsKind = HasRecordTable<T> && record_table<T>.is_kind;

template <class T>
struct RecordOps {
  static constexpr auto& table = record_table<T>;
  using Table = std::remove_cvref_t<decltype(table)>;
  static constexpr std::size_t N = Table::size;

  template <std::size_t I>
  using MemberAt = std::remove_cvref_t<decltype(std::get<I>(table.members))>;
  template <std::size_t I>
  using ValueAt = typename MemberAt<I>::value_type;

  static constexpr std::array<std::string_view, N> keys = []<std::size_t... Is>(std::index_sequence<Is...>) {
    return std::array<std::string_view, N>{std::get<Is>(table.members).key...};
  }(std::make_index_sequence<N>{});

  static constexpr bool last_member_rule() {
    return []<std::size_t... Is>(std::index_sequence<Is...>) {
      return ((!must_be_last_member<ValueAt<Is>>::value || Is + 1 == N) && ...);
    }(std::make_index_sequence<N>{});
  }
  static_assert(!table.name.empty(), "a record or kind table needs its name");
  static_assert(distinct_nonempty(keys), "every member of a record or kind table has its own non-empty key");
  static_assert(last_member_rule(), "the envelope member is the last member of its table");

  static int find(std::string_view key) {
    for (std::size_t i = 0; i < N; ++i) {
      if (key_equals(keys[i], key)) return static_cast<int>(i);
    }
    return -1;
  }
  static constexpr int find_constexpr(std::string_view key) {
    for (std::size_t i = 0; i < N; ++i) {
      if (keys[i] == key) return static_cast<int>(i);
    }
    return -1;
  }

  static std::string counted(std::string_view union_name) {
    return counted_description(table.name, table.is_kind, union_name, N);
  }

  // The absence value of member I. Readers fill freshly constructed records, so a defaulted
  // member without `make_default` keeps the value a default-constructed record gives it.
  template <std::size_t I>
  static void set_absent(T& out) {
    constexpr auto& m = std::get<I>(table.members);
    if constexpr (m.absence == Absence::optional || m.absence == Absence::optional_defaulted) {
      (out.*(m.ptr)).reset();
    } else if constexpr (m.absence == Absence::defaulted) {
      if constexpr (m.has_make_default) out.*(m.ptr) = m.make_default();
    }
  }
  static const T& default_record() {
    static const T d{};
    return d;
  }

  // Object form, after the last member: the first required member never set, then the
  // absence values.
  static bool finish_object(const bool* seen, T& out, std::string& err) {
    bool ok = [&]<std::size_t... Is>(std::index_sequence<Is...>) {
      return ((std::get<Is>(table.members).absence != Absence::required || seen[Is] ||
               (err = missing_field_message(keys[Is]), false)) &&
              ...);
    }(std::make_index_sequence<N>{});
    if (!ok) return false;
    [&]<std::size_t... Is>(std::index_sequence<Is...>) {
      ((seen[Is] ? void() : set_absent<Is>(out)), ...);
    }(std::make_index_sequence<N>{});
    return true;
  }

  // Array form, member I missing at the end of the array.
  template <std::size_t I>
  static bool absent_element(T& out, std::string& err, std::string_view union_name) {
    constexpr auto& m = std::get<I>(table.members);
    if constexpr (m.absence == Absence::required || m.absence == Absence::optional || m.required_in_array) {
      err = invalid_length_message(I, counted(union_name));
      return false;
    } else {
      set_absent<I>(out);
      return true;
    }
  }

  // Buffered decoding.
  template <std::size_t I>
  static bool read_member(const BufferedValue& v, T& out, std::string& err) {
    return Codec<ValueAt<I>>::read(v, out.*(std::get<I>(table.members).ptr), err);
  }
  using BufferedReader = bool (*)(const BufferedValue&, T&, std::string&);
  static constexpr std::array<BufferedReader, N> buffered_readers =
      []<std::size_t... Is>(std::index_sequence<Is...>) {
        return std::array<BufferedReader, N>{&read_member<Is>...};
      }(std::make_index_sequence<N>{});

  static bool decode_members(std::span<const BufferedMember> members, T& out, std::string& err) {
    bool seen[N + 1] = {};
    for (const auto& m : members) {
      int i = find(m.key);
      if (i < 0) continue;
      if (seen[i]) {
        err = duplicate_field_message(keys[static_cast<std::size_t>(i)]);
        return false;
      }
      seen[i] = true;
      if (!buffered_readers[static_cast<std::size_t>(i)](m.value, out, err)) return false;
    }
    return finish_object(seen, out, err);
  }

  static bool decode_elements(std::span<const BufferedValue> items, T& out, std::string& err,
                              std::string_view union_name) {
    bool ok = [&]<std::size_t... Is>(std::index_sequence<Is...>) {
      return ((Is < items.size() ? read_member<Is>(items[Is], out, err)
                                 : absent_element<Is>(out, err, union_name)) &&
              ...);
    }(std::make_index_sequence<N>{});
    if (!ok) return false;
    if (items.size() > N) {
      err = invalid_length_message(items.size(), elements_in_sequence_text(N));
      return false;
    }
    return true;
  }

  static bool decode(const BufferedValue& v, T& out, std::string& err, std::string_view union_name) {
    if (v.kind() == BufferedValue::Kind::object) return decode_members(v.members(), out, err);
    if (v.kind() == BufferedValue::Kind::array) return decode_elements(v.items(), out, err, union_name);
    err = invalid_type_message(v.describe(), record_description(table.name, table.is_kind, union_name));
    return false;
  }

  // Direct text reading.
  template <std::size_t I>
  static bool read_member_text(TextReader& r, T& out) {
    return Codec<ValueAt<I>>::read(r, out.*(std::get<I>(table.members).ptr));
  }
  using TextMemberReader = bool (*)(TextReader&, T&);
  static constexpr std::array<TextMemberReader, N> text_readers =
      []<std::size_t... Is>(std::index_sequence<Is...>) {
        return std::array<TextMemberReader, N>{&read_member_text<Is>...};
      }(std::make_index_sequence<N>{});

  // The members of an object up to (not including) its closing brace. `first` is false when a
  // member (a union's tag) was read before; a key equal to `reject_key` is a duplicate.
  static bool read_members_text(TextReader& r, T& out, bool first, std::string_view reject_key) {
    bool seen[N + 1] = {};
    std::string_view k;
    for (int has; (has = r.next_key(first, k)) != 0;) {
      if (has < 0) return false;
      int i = find(k);
      if (i >= 0 && seen[i]) return r.fail_value(duplicate_field_message(keys[static_cast<std::size_t>(i)]));
      if (i < 0 && !reject_key.empty() && key_equals(k, reject_key)) {
        return r.fail_value(duplicate_field_message(reject_key));
      }
      if (!r.colon()) return false;
      if (i < 0) {
        if (!r.skip_value(r.limit_skipped_depth())) return false;
        continue;
      }
      seen[i] = true;
      if (!text_readers[static_cast<std::size_t>(i)](r, out)) return false;
    }
    std::string err;
    if (!finish_object(seen, out, err)) return r.fail_value(std::move(err));
    return true;
  }

  // The elements of the array form up to (not including) the closing bracket.
  static bool read_elements_text(TextReader& r, T& out, bool first, std::string_view union_name) {
    std::string err;
    bool ok = [&]<std::size_t... Is>(std::index_sequence<Is...>) {
      return ([&] {
        int has = r.next_element(first);
        if (has < 0) return false;
        if (has > 0) return read_member_text<Is>(r, out);
        if (!absent_element<Is>(out, err, union_name)) return r.fail_value(std::move(err));
        return true;
      }() && ...);
    }(std::make_index_sequence<N>{});
    return ok;
  }

  static bool read_text(TextReader& r, T& out, std::string_view union_name) {
    int c = r.peek_ws();
    if (c == '{') {
      if (!r.enter()) return false;
      r.eat();
      bool ok = read_members_text(r, out, true, {});
      r.leave();
      if (!ok) {
        r.close_and_fix('}');
        return false;
      }
      return r.end_map();
    }
    if (c == '[') {
      if (!r.enter()) return false;
      r.eat();
      bool ok = read_elements_text(r, out, true, union_name);
      r.leave();
      if (!ok) {
        r.close_and_fix(']');
        return false;
      }
      return r.end_seq();
    }
    if (c == -1) return r.fail_peek(syntax::kEofWhileParsingValue);
    return r.fail_invalid_type(record_description(table.name, table.is_kind, union_name));
  }

  // Writing: the members in declaration order into an open object.
  template <std::size_t I>
  static void write_member(ObjectWriter& o, const T& v) {
    constexpr auto& m = std::get<I>(table.members);
    const auto& value = v.*(m.ptr);
    if constexpr (m.absence == Absence::optional || m.absence == Absence::optional_defaulted) {
      if (m.leave_out_none && !value) return;
    }
    if constexpr (m.leave_out_default) {
      static_assert(m.absence == Absence::defaulted, "omit_when_default() is for defaulted members");
      if constexpr (m.has_make_default) {
        if (value == m.make_default()) return;
      } else {
        if (value == default_record().*(m.ptr)) return;
      }
    }
    Codec<ValueAt<I>>::write(o.key(m.key), value);
  }
  static void write_members(ObjectWriter& o, const T& v) {
    [&]<std::size_t... Is>(std::index_sequence<Is...>) { (write_member<Is>(o, v), ...); }(
        std::make_index_sequence<N>{});
  }
};

}  // namespace detail

template <detail::IsRecord T>
struct Codec<T> {
  using Ops = detail::RecordOps<T>;
  static std::string expected() { return detail::record_description(Ops::table.name, false, {}); }
  static bool read(const BufferedValue& v, T& out, std::string& err) { return Ops::decode(v, out, err, {}); }
  static bool read(TextReader& r, T& out) { return Ops::read_text(r, out, {}); }
  static void write(JsonWriter& w, const T& v) {
    ObjectWriter o(w);
    Ops::write_members(o, v);
    o.end();
  }
};

// ---------------------------------------------------------------------------------------------
// Tagged unions

namespace detail {

template <class U>
struct UnionOps;

template <class... Ks>
struct UnionOps<std::variant<Ks...>> {
  using U = std::variant<Ks...>;
  static constexpr auto& table = union_table<U>;
  static constexpr std::size_t K = sizeof...(Ks);
  static_assert((IsKind<Ks> && ...), "every alternative of a tagged union is declared with kind()");

  static constexpr std::array<std::string_view, K> tags{record_table<Ks>.name...};

  static constexpr bool no_member_named_like_tag() {
    return ((RecordOps<Ks>::find_constexpr(table.tag_key) < 0) && ...);
  }
  static_assert(!table.name.empty() && !table.tag_key.empty(), "a tagged union needs its name and tag key");
  static_assert(distinct_nonempty(tags), "every kind of a tagged union has its own non-empty wire tag");
  static_assert(no_member_named_like_tag(), "no kind of a tagged union has a member named like its tag key");

  static int find(std::string_view tag) {
    for (std::size_t i = 0; i < K; ++i) {
      if (key_equals(tags[i], tag)) return static_cast<int>(i);
    }
    return -1;
  }
  static std::string unknown_tag(std::string_view tag) {
    return unknown_variant_message(tag, tags.data(), tags.size());
  }
  static std::string description() {
    std::string s = "internally tagged enum ";
    s.append(table.name);
    return s;
  }

  template <std::size_t I>
  using KindAt = std::variant_alternative_t<I, U>;

  template <std::size_t I>
  static bool decode_kind_members(std::span<const BufferedMember> m, U& out, std::string& err) {
    return RecordOps<KindAt<I>>::decode_members(m, out.template emplace<I>(), err);
  }
  template <std::size_t I>
  static bool decode_kind_elements(std::span<const BufferedValue> v, U& out, std::string& err) {
    return RecordOps<KindAt<I>>::decode_elements(v, out.template emplace<I>(), err, table.name);
  }
  template <std::size_t I>
  static bool text_kind_members(TextReader& r, U& out) {
    return RecordOps<KindAt<I>>::read_members_text(r, out.template emplace<I>(), false, table.tag_key);
  }
  template <std::size_t I>
  static bool text_kind_elements(TextReader& r, U& out) {
    return RecordOps<KindAt<I>>::read_elements_text(r, out.template emplace<I>(), false, table.name);
  }
  template <std::size_t I>
  static void write_kind(JsonWriter& w, const U& v) {
    ObjectWriter o(w);
    write_type_tag(o, table.tag_key, tags[I]);
    RecordOps<KindAt<I>>::write_members(o, std::get<I>(v));
    o.end();
  }

  using MembersDecoder = bool (*)(std::span<const BufferedMember>, U&, std::string&);
  using ElementsDecoder = bool (*)(std::span<const BufferedValue>, U&, std::string&);
  using TextReaderFn = bool (*)(TextReader&, U&);
  using Writer = void (*)(JsonWriter&, const U&);
  static constexpr std::array<MembersDecoder, K> members_decoders = []<std::size_t... Is>(std::index_sequence<Is...>) {
    return std::array<MembersDecoder, K>{&decode_kind_members<Is>...};
  }(std::make_index_sequence<K>{});
  static constexpr std::array<ElementsDecoder, K> elements_decoders = []<std::size_t... Is>(std::index_sequence<Is...>) {
    return std::array<ElementsDecoder, K>{&decode_kind_elements<Is>...};
  }(std::make_index_sequence<K>{});
  static constexpr std::array<TextReaderFn, K> text_members = []<std::size_t... Is>(std::index_sequence<Is...>) {
    return std::array<TextReaderFn, K>{&text_kind_members<Is>...};
  }(std::make_index_sequence<K>{});
  static constexpr std::array<TextReaderFn, K> text_elements = []<std::size_t... Is>(std::index_sequence<Is...>) {
    return std::array<TextReaderFn, K>{&text_kind_elements<Is>...};
  }(std::make_index_sequence<K>{});
  static constexpr std::array<Writer, K> writers = []<std::size_t... Is>(std::index_sequence<Is...>) {
    return std::array<Writer, K>{&write_kind<Is>...};
  }(std::make_index_sequence<K>{});

  // A nested union from a buffered value: the tag may be a string or the kind's index.
  static bool decode(const BufferedValue& v, U& out, std::string& err) {
    auto tag_from = [&](const BufferedValue& t, int& index) {
      if (t.kind() == BufferedValue::Kind::string) {
        index = find(t.as_string());
        if (index < 0) {
          err = unknown_tag(t.as_string());
          return false;
        }
        return true;
      }
      if (t.kind() == BufferedValue::Kind::u64) {
        if (t.as_u64() >= K) {
          std::string expected = "variant index 0 <= i < ";
          append_u64(expected, K);
          err = invalid_value_message(describe_unsigned(t.as_u64()), expected);
          return false;
        }
        index = static_cast<int>(t.as_u64());
        return true;
      }
      return fail_type(t, "variant identifier", err);
    };
    if (v.kind() == BufferedValue::Kind::object) {
      int index = -1;
      for (const auto& m : v.members()) {
        if (!key_equals(m.key, table.tag_key)) continue;
        if (index >= 0) {
          err = duplicate_field_message(table.tag_key);
          return false;
        }
        if (!tag_from(m.value, index)) return false;
      }
      if (index < 0) {
        err = missing_field_message(table.tag_key);
        return false;
      }
      // The tag member is no member of any kind, so the kind reader passes over it.
      return members_decoders[static_cast<std::size_t>(index)](v.members(), out, err);
    }
    if (v.kind() == BufferedValue::Kind::array) {
      auto items = v.items();
      if (items.empty()) {
        err = missing_field_message(table.tag_key);
        return false;
      }
      int index = -1;
      if (!tag_from(items[0], index)) return false;
      return elements_decoders[static_cast<std::size_t>(index)](items.subspan(1), out, err);
    }
    err = invalid_type_message(v.describe(), description());
    return false;
  }

  // Reads the tag string at the read position (whitespace skipped): the kind's index, or an
  // error placed after the value.
  static bool read_tag_text(TextReader& r, int& index) {
    int c = r.peek_ws();
    if (c != '"') {
      if (c == -1) return r.fail_peek(syntax::kEofWhileParsingValue);
      return r.fail_invalid_type("variant identifier");
    }
    r.eat();
    std::string_view s;
    if (!r.parse_string(s)) return false;
    index = find(s);
    if (index < 0) {
      r.fail_value(unknown_tag(s));
      r.fix_position();
      return false;
    }
    return true;
  }

  // Tag first: the kind's members read straight from the text. False on anything else, or on
  // any error; the caller then reads the text the general way.
  static bool parse_fast(std::string_view text, U& out) {
    TextReader r(text);
    r.set_limit_skipped_depth(true);
    int c = r.peek_ws();
    if (c == '{') {
      if (!r.enter()) return false;
      r.eat();
      if (r.peek_ws() != '"') return false;
      r.eat();
      std::string_view k;
      if (!r.parse_string(k) || !key_equals(k, table.tag_key)) return false;
      if (r.peek_ws() != ':') return false;
      r.eat();
      int index;
      if (!read_tag_text(r, index)) return false;
      if (!text_members[static_cast<std::size_t>(index)](r, out)) return false;
      r.leave();
      return r.end_map() && r.finish();
    }
    if (c == '[') {
      if (!r.enter()) return false;
      r.eat();
      int index;
      if (r.peek_ws() == ']' || !read_tag_text(r, index)) return false;
      if (!text_elements[static_cast<std::size_t>(index)](r, out)) return false;
      r.leave();
      return r.end_seq() && r.finish();
    }
    return false;
  }

  // The general way: the tag anywhere, every other member buffered, then the kind decoded.
  static JsonResult<U> parse_slow(std::string_view text) {
    TextReader r(text);
    BufferedArena arena;
    BufferedBuilder builder(arena);
    U out;
    std::string err;
    int c = r.peek_ws();
    if (c == '{') {
      if (!r.enter()) return r.take_error();
      r.eat();
      std::vector<BufferedMember> members;
      int index = -1;
      bool first = true;
      bool ok = true;
      std::string_view k;
      for (int has; (has = r.next_key(first, k)) != 0;) {
        if (has < 0) return r.take_error();
        bool is_tag = key_equals(k, table.tag_key);
        if (is_tag && index >= 0) {
          r.fail_value(duplicate_field_message(table.tag_key));
          ok = false;
          break;
        }
        if (!is_tag && !r.in_input(k)) k = arena.copy_string(k);
        if (!r.colon()) return r.take_error();
        if (is_tag) {
          if (!read_tag_text(r, index)) return r.take_error();
          continue;
        }
        BufferedValue v;
        if (!builder.build(r, v)) return r.take_error();
        members.push_back(BufferedMember{k, v});
      }
      r.leave();
      if (ok && index < 0) {
        r.fail_value(missing_field_message(table.tag_key));
        ok = false;
      }
      if (!ok) {
        r.close_and_fix('}');
        return r.take_error();
      }
      if (!r.end_map()) return r.take_error();
      if (!members_decoders[static_cast<std::size_t>(index)](members, out, err)) return JsonError(std::move(err));
      if (!r.finish()) return r.take_error();
      return out;
    }
    if (c == '[') {
      if (!r.enter()) return r.take_error();
      r.eat();
      bool first = true;
      int has = r.next_element(first);
      if (has < 0) return r.take_error();
      if (has == 0) {
        r.leave();
        r.fail_value(missing_field_message(table.tag_key));
        r.close_and_fix(']');
        return r.take_error();
      }
      int index;
      if (!read_tag_text(r, index)) return r.take_error();
      std::vector<BufferedValue> items;
      for (;;) {
        has = r.next_element(first);
        if (has < 0) return r.take_error();
        if (has == 0) break;
        BufferedValue v;
        if (!builder.build(r, v)) return r.take_error();
        items.push_back(v);
      }
      r.leave();
      if (!r.end_seq()) return r.take_error();
      if (!elements_decoders[static_cast<std::size_t>(index)](items, out, err)) return JsonError(std::move(err));
      if (!r.finish()) return r.take_error();
      return out;
    }
    if (c == -1) {
      r.fail_peek(syntax::kEofWhileParsingValue);
      return r.take_error();
    }
    r.fail_invalid_type(description());
    return r.take_error();
  }
};

}  // namespace detail

template <detail::HasUnionTable U>
struct Codec<U> {
  using Ops = detail::UnionOps<U>;
  static std::string expected() { return Ops::description(); }
  static bool read(const BufferedValue& v, U& out, std::string& err) { return Ops::decode(v, out, err); }
  // Inside a text read directly, a nested union is buffered first so the tag may stand anywhere.
  static bool read(TextReader& r, U& out) {
    BufferedArena arena;
    BufferedBuilder b(arena);
    BufferedValue v;
    if (!b.build(r, v)) return false;
    std::string err;
    if (Ops::decode(v, out, err)) return true;
    r.fail_value(std::move(err));
    r.fix_position();
    return false;
  }
  static void write(JsonWriter& w, const U& v) { Ops::writers[v.index()](w, v); }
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

// A whole received message of a tagged union: the tag may stand anywhere; errors of the kind's
// members carry no position.
template <detail::HasUnionTable U>
JsonResult<U> parse_union_text(std::string_view text) {
  U out;
  if (detail::UnionOps<U>::parse_fast(text, out)) return out;
  return detail::UnionOps<U>::parse_slow(text);
}

}  // namespace vimo::json

namespace vimo::json {

// The number readers of record members, by name.
inline bool content_to_u8(const BufferedValue& v, std::uint8_t& out, std::string& err) { return Codec<std::uint8_t>::read(v, out, err); }
inline bool content_to_u16(const BufferedValue& v, std::uint16_t& out, std::string& err) { return Codec<std::uint16_t>::read(v, out, err); }
inline bool content_to_u32(const BufferedValue& v, std::uint32_t& out, std::string& err) { return Codec<std::uint32_t>::read(v, out, err); }
inline bool content_to_u64(const BufferedValue& v, std::uint64_t& out, std::string& err) { return Codec<std::uint64_t>::read(v, out, err); }
inline bool content_to_i32(const BufferedValue& v, std::int32_t& out, std::string& err) { return Codec<std::int32_t>::read(v, out, err); }
// A u32 read directly from text, with the syntax errors of the number itself.
inline bool read_json_u32(TextReader& r, std::uint32_t& out) { return Codec<std::uint32_t>::read(r, out); }

}  // namespace vimo::json
