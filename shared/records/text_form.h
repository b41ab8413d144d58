// Pieces of the single-line diagnostic text forms of records: how a text, an optional text and
// an enumeration value look there. These forms are for logs and error texts only; they are never
// read back.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "shared/json/describe.h"

namespace vimo {

// A text between double quotes. `"`, `\`, tab, carriage return, line feed and NUL are written as
// `\"`, `\\`, `\t`, `\r`, `\n`, `\0`; other control characters, characters Unicode does not
// count as printable and combining marks as `\u{hex}`; everything else as itself. Bytes that
// are not valid UTF-8 show as `\u{fffd}`.
void append_quoted_text(std::string& out, std::string_view text);

// "None", or "Some(" the quoted text ")".
void append_optional_text(std::string& out, const std::optional<std::string>& text);

// A wire tag or wire string in CamelCase: "remote_desktop_request" gives "RemoteDesktopRequest",
// "v2c" gives "V2c".
void append_camel_case(std::string& out, std::string_view snake);

// An enumeration value: its wire string in CamelCase.
template <json::tables::HasEnumTable E>
void append_enum_text(std::string& out, E value) {
  append_camel_case(out, json::wire_name(value));
}

template <json::tables::HasEnumTable E>
std::string enum_text(E value) {
  std::string out;
  append_enum_text(out, value);
  return out;
}

}  // namespace vimo
