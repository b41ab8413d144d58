// The tables a protocol type declares for its JSON form: records and the kinds of tagged unions,
// enumerations, tagged unions (shared/json/describe.h shows how to declare each). `tables::`
// looks a type's table up; the diagnostic text forms and the message catalogues walk the same
// tables the JSON engine reads and writes with.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <variant>

namespace vimo::json {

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

namespace tables {

// The hooks are found by argument-dependent lookup only, in the namespace of the type.
void json_record() = delete;
void json_enum() = delete;
void json_union() = delete;

template <class T>
concept HasRecordTable = requires {
  json_record(static_cast<const T*>(nullptr));
};
template <class T>
concept HasEnumTable = std::is_enum_v<T> && requires {
  json_enum(static_cast<const T*>(nullptr));
};
template <class T>
concept HasUnionTable = requires {
  json_union(static_cast<const T*>(nullptr));
};

// The table of a record or kind (a RecordTable), of an enumeration (an EnumTable), of a tagged
// union (a UnionTable).
template <class T>
inline constexpr auto record_table = json_record(static_cast<const T*>(nullptr));
template <class T>
inline constexpr auto enum_table = json_enum(static_cast<const T*>(nullptr));
template <class T>
inline constexpr auto union_table = json_union(static_cast<const T*>(nullptr));

template <class... Ks>
constexpr std::array<std::string_view, sizeof...(Ks)> kind_tags(const std::variant<Ks...>*) {
  return {record_table<Ks>.name...};
}

// The wire tags of a tagged union's kinds, in place order (the place of a kind is its index in
// the variant).
template <HasUnionTable U>
inline constexpr auto union_tags = kind_tags(static_cast<const U*>(nullptr));

// The place of the kind whose wire tag is exactly `tag`, or -1.
template <HasUnionTable U>
constexpr int union_tag_index(std::string_view tag) {
  for (std::size_t i = 0; i < union_tags<U>.size(); ++i) {
    if (union_tags<U>[i] == tag) return static_cast<int>(i);
  }
  return -1;
}

}  // namespace tables

}  // namespace vimo::json
