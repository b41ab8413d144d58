// The single-line diagnostic text form of the protocol's records, enumerations and tagged unions,
// for log lines and error texts (never read back). It is derived from the same descriptor
// tables as the JSON form:
//   record            `Name { member: value, other: value }` (members in declaration order, all
//                     of them, also those the JSON form leaves out)
//   kind of a union   its wire tag in CamelCase, with its members in braces, or alone if it has none
//   enumeration value its wire string in CamelCase ("v2c" gives `V2c`)
//   text              between double quotes (see `append_quoted_text`)
//   optional          `None`, or `Some(` value `)`
//   list              `[a, b]`
//   time              RFC 3339 in UTC, unquoted
//   any JSON value    `Null`, `Bool(true)`, `Number(5)`, `String("x")`, `Array [..]`,
//                     `Object {"k": ..}`
// A `SecretString` shows as "[REDACTED]". A type with a form of its own declares an overload of
// `append_text_form` in its namespace (the SNMP credential does); it is found wherever the type
// is nested.
#pragma once

#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

#include "shared/json/describe.h"
#include "shared/secret_string.h"

namespace vimo {

// A text between double quotes. `"`, `\`, tab, carriage return, line feed and NUL are written as
// `\"`, `\\`, `\t`, `\r`, `\n`, `\0`; other control characters, characters Unicode does not
// count as printable and combining marks as `\u{hex}`; everything else as itself. Bytes that
// are not valid UTF-8 show as `\u{fffd}`.
void append_quoted_text(std::string& out, std::string_view text);

// A wire tag or wire string in CamelCase: "remote_desktop_request" gives "RemoteDesktopRequest".
void append_camel_case(std::string& out, std::string_view snake);

void append_text_form(std::string& out, const std::string& text);
void append_text_form(std::string& out, const SecretString& secret);
void append_text_form(std::string& out, bool value);
void append_text_form(std::string& out, const json::UtcTime& time);
void append_text_form(std::string& out, const json::JsonValue& value);
void append_text_form(std::string& out, float value);
void append_text_form(std::string& out, double value);

template <class I>
  requires(std::is_integral_v<I> && !std::is_same_v<I, bool>)
void append_text_form(std::string& out, I value) {
  if constexpr (std::is_signed_v<I>) {
    if (value < 0) {
      out.push_back('-');
      json::append_u64(out, 0 - static_cast<std::uint64_t>(value));
      return;
    }
  }
  json::append_u64(out, static_cast<std::uint64_t>(value));
}

template <json::detail::HasEnumTable E>
void append_text_form(std::string& out, E value) {
  append_camel_case(out, json::wire_name(value));
}

template <class T>
void append_text_form(std::string& out, const std::optional<T>& value);
template <class T>
void append_text_form(std::string& out, const std::vector<T>& list);
template <class T>
void append_text_form(std::string& out, const std::deque<T>& list);
template <json::detail::HasRecordTable T>
void append_text_form(std::string& out, const T& value);
template <class... Ks>
  requires json::detail::HasUnionTable<std::variant<Ks...>>
void append_text_form(std::string& out, const std::variant<Ks...>& value);

namespace text_form_detail {
template <class L>
void append_list(std::string& out, const L& list) {
  out.push_back('[');
  bool first = true;
  for (const auto& e : list) {
    if (!first) out.append(", ");
    first = false;
    append_text_form(out, e);
  }
  out.push_back(']');
}
}  // namespace text_form_detail

template <class T>
void append_text_form(std::string& out, const std::optional<T>& value) {
  if (!value) {
    out.append("None");
    return;
  }
  out.append("Some(");
  append_text_form(out, *value);
  out.push_back(')');
}

template <class T>
void append_text_form(std::string& out, const std::vector<T>& list) {
  text_form_detail::append_list(out, list);
}
template <class T>
void append_text_form(std::string& out, const std::deque<T>& list) {
  text_form_detail::append_list(out, list);
}

template <json::detail::HasRecordTable T>
void append_text_form(std::string& out, const T& value) {
  constexpr auto& table = json::detail::record_table<T>;
  if (table.is_kind) {
    append_camel_case(out, table.name);
  } else {
    out.append(table.name);
  }
  if constexpr (std::tuple_size_v<decltype(table.members)> > 0) {
    out.append(" { ");
    bool first = true;
    std::apply(
        [&](const auto&... member) {
          ((out.append(first ? "" : ", "), first = false, out.append(member.key), out.append(": "),
            append_text_form(out, value.*(member.ptr))),
           ...);
        },
        table.members);
    out.append(" }");
  }
}

template <class... Ks>
  requires json::detail::HasUnionTable<std::variant<Ks...>>
void append_text_form(std::string& out, const std::variant<Ks...>& value) {
  std::visit([&](const auto& kind) { append_text_form(out, kind); }, value);
}

// "None", or "Some(" the quoted text ")".
inline void append_optional_text(std::string& out, const std::optional<std::string>& text) {
  append_text_form(out, text);
}

// The text form as a new string.
template <class T>
std::string text_form(const T& value) {
  std::string out;
  append_text_form(out, value);
  return out;
}

}  // namespace vimo
