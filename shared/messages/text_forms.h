// Diagnostic text forms: the single-line, readable form in which log lines, error texts and
// diagnostic reports show a message, an input event or a record. Never read back.
//
// The form is derived from the same descriptor tables as the JSON form:
//   record            Name { key: value, key: value }      (no members: Name)
//   union kind        CamelCaseTag { key: value }          (no members: CamelCaseTag)
//   enumeration       CamelCaseWireValue
//   text              "..." with \" \\ \t \r \n \0 and \u{hex} for other control characters,
//                     characters Unicode does not count as printable, and combining marks
//   optional          None | Some(value)
//   list              [a, b]
//   time (UTC)        2024-05-01T12:00:00.250Z (fraction of 3, 6 or 9 digits only when needed)
//   any JSON value    Null | Bool(true) | Number(1) | String("x") | Array [..] | Object {"k": ..}
//
// Hooks, found by argument-dependent lookup in the namespace of the type:
//   text_hidden_members(const T*) -> std::array<std::string_view, N>
//       keys of members that carry credentials, tokens or typed or copied content; such a member
//       shows "[REDACTED]" in place of its value (an optional one None, or Some("[REDACTED]")).
//       Declare it beside the type's json_record so every form of the type sees it.
//   append_text_form(std::string& out, const T& value)
//       a form of the type's own, in place of the derived one.
//   text_record(const T*) -> json::record<T>(...)
//       the member table of a type that has a text form but no JSON form.
#pragma once

#include <array>
#include <charconv>
#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "shared/base/secret_string.h"
#include "shared/json/describe.h"
#include "shared/json/rfc3339.h"
#include "shared/json/shared_text.h"
#include "shared/json/value.h"
#include "shared/records/text_form.h"

namespace vimo::text {

// The text shown in place of a hidden value.
inline constexpr std::string_view kRedacted = "[REDACTED]";

// A text between double quotes with its escapes.
inline void append_quoted(std::string& out, std::string_view text) { append_quoted_text(out, text); }
// A UTC time.
void append_time(std::string& out, const json::UtcTime& time);
// A free JSON value.
void append_json_value(std::string& out, const json::JsonValue& value);
// A 32- or 64-bit float: shortest form, "1.0" for whole values, "NaN", "inf", "-inf".
void append_float(std::string& out, double value, bool is_f32);

template <class T>
void append(std::string& out, const T& value);

// The derived form of a record or of a union's kind (`Name { ... }` from its table), for a type
// whose own append_text_form shows its kinds this way.
template <class T>
void append_record(std::string& out, const T& value);

// The text form of a value.
template <class T>
std::string text_form(const T& value) {
  std::string out;
  append(out, value);
  return out;
}

namespace detail {

void text_hidden_members() = delete;
void append_text_form() = delete;
void text_record() = delete;

template <class T>
concept HasOwnForm = requires(std::string& out, const T& v) {
  append_text_form(out, v);
};
template <class T>
concept HasHidden = requires {
  text_hidden_members(static_cast<const T*>(nullptr));
};
template <class T>
concept HasTextRecord = requires {
  text_record(static_cast<const T*>(nullptr));
};

template <class T>
inline constexpr bool no_text_form = false;

template <class T>
struct is_list : std::false_type {};
template <class E>
struct is_list<std::vector<E>> : std::true_type {};
template <class E>
struct is_list<std::deque<E>> : std::true_type {};

template <class T>
struct is_variant : std::false_type {};
template <class... Ks>
struct is_variant<std::variant<Ks...>> : std::true_type {};

template <class T>
constexpr bool is_hidden(std::string_view key) {
  if constexpr (HasHidden<T>) {
    for (std::string_view k : text_hidden_members(static_cast<const T*>(nullptr))) {
      if (k == key) return true;
    }
  }
  return false;
}

template <class T>
constexpr auto table_of() {
  if constexpr (HasTextRecord<T>) {
    return text_record(static_cast<const T*>(nullptr));
  } else {
    return json::tables::record_table<T>;
  }
}

template <class T>
inline constexpr auto text_table = table_of<T>();

template <class T>
concept IsTextRecord = HasTextRecord<T> || json::tables::HasRecordTable<T>;

// A hidden value keeps its shape (None stays None) but never shows its content.
template <class M>
void append_hidden(std::string& out, const M& value) {
  if constexpr (json::is_std_optional<M>::value) {
    if (!value) {
      out.append("None");
    } else {
      out.append("Some(");
      append_hidden(out, *value);
      out.push_back(')');
    }
  } else {
    append_quoted(out, kRedacted);
  }
}

template <class T>
void append_record(std::string& out, const T& value) {
  constexpr auto& table = text_table<T>;
  constexpr std::size_t n = std::remove_cvref_t<decltype(table)>::size;
  if (table.is_kind) {
    append_camel_case(out, table.name);
  } else {
    out.append(table.name);
  }
  if constexpr (n > 0) {
    out.append(" { ");
    [&]<std::size_t... Is>(std::index_sequence<Is...>) {
      (
          [&] {
            constexpr auto& m = std::get<Is>(table.members);
            if constexpr (Is > 0) out.append(", ");
            out.append(m.key);
            out.append(": ");
            if constexpr (is_hidden<T>(m.key)) {
              append_hidden(out, value.*(m.ptr));
            } else {
              append(out, value.*(m.ptr));
            }
          }(),
          ...);
    }
    (std::make_index_sequence<n>{});
    out.append(" }");
  }
}

template <class I>
void append_integer(std::string& out, I v) {
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, r.ptr);
}

}  // namespace detail

template <class T>
void append(std::string& out, const T& value) {
  if constexpr (detail::HasOwnForm<T>) {
    append_text_form(out, value);
  } else if constexpr (std::is_same_v<T, std::string> || std::is_same_v<T, std::string_view>) {
    append_quoted(out, value);
  } else if constexpr (std::is_same_v<T, json::SharedText>) {
    append_quoted(out, value.view());
  } else if constexpr (std::is_same_v<T, bool>) {
    out.append(value ? "true" : "false");
  } else if constexpr (std::is_integral_v<T>) {
    detail::append_integer(out, value);
  } else if constexpr (std::is_floating_point_v<T>) {
    append_float(out, static_cast<double>(value), std::is_same_v<T, float>);
  } else if constexpr (std::is_same_v<T, json::UtcTime>) {
    append_time(out, value);
  } else if constexpr (std::is_same_v<T, json::JsonValue>) {
    append_json_value(out, value);
  } else if constexpr (json::is_std_optional<T>::value) {
    if (!value) {
      out.append("None");
    } else {
      out.append("Some(");
      append(out, *value);
      out.push_back(')');
    }
  } else if constexpr (detail::is_list<T>::value) {
    out.push_back('[');
    bool first = true;
    for (const auto& e : value) {
      if (!first) out.append(", ");
      first = false;
      append(out, e);
    }
    out.push_back(']');
  } else if constexpr (std::is_enum_v<T>) {
    static_assert(json::tables::HasEnumTable<T>, "an enumeration shown in a text form needs its json_enum table");
    append_camel_case(out, json::wire_name(value));
  } else if constexpr (detail::is_variant<T>::value) {
    std::visit([&](const auto& k) { append(out, k); }, value);
  } else if constexpr (detail::IsTextRecord<T>) {
    detail::append_record(out, value);
  } else {
    static_assert(detail::no_text_form<T>,
                  "this type has no text form: declare json_record, text_record or write_text_form for it");
  }
}

template <class T>
void append_record(std::string& out, const T& value) {
  detail::append_record(out, value);
}

}  // namespace vimo::text

namespace vimo {
// A secret (token, password, credential) never shows: "[REDACTED]" stands in its place.
inline void append_text_form(std::string& out, const SecretString&) { text::append_quoted(out, text::kRedacted); }
}  // namespace vimo
