// The desktop helper's link: `HelperRequest` lines from the root service, each answered by one
// `HelperResponse` line. One compact JSON object per line, "type" first; the service sends only
// `query_permissions`, the helper answers every request.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "shared/base/secret_string.h"
#include "shared/json/describe.h"
#include "shared/json/error.h"
#include "shared/json/writer.h"
#include "shared/messages/input_event.h"
#include "shared/records/remote_desktop.h"
#include "shared/records/secret_json.h"

namespace vimo {

namespace helper {

struct SessionStart {
  std::string session_id;
  friend bool operator==(const SessionStart&, const SessionStart&) = default;
};
struct SessionStop {
  std::string session_id;
  friend bool operator==(const SessionStop&, const SessionStop&) = default;
};
struct ListDisplays {
  friend bool operator==(const ListDisplays&, const ListDisplays&) = default;
};
struct SelectDisplay {
  std::uint32_t display_id = 0;
  friend bool operator==(const SelectDisplay&, const SelectDisplay&) = default;
};
struct Input {
  std::vector<InputEvent> events;
  friend bool operator==(const Input&, const Input&) = default;
};
// Clipboard text is held as a secret string: wiped when released, never shown in a text form.
struct ClipboardSet {
  SecretString text;
  friend bool operator==(const ClipboardSet&, const ClipboardSet&) = default;
};
struct ClipboardGet {
  friend bool operator==(const ClipboardGet&, const ClipboardGet&) = default;
};
struct QueryPermissions {
  friend bool operator==(const QueryPermissions&, const QueryPermissions&) = default;
};
struct Shutdown {
  friend bool operator==(const Shutdown&, const Shutdown&) = default;
};

constexpr auto json_record(const SessionStart*) {
  return json::kind<SessionStart>("session_start", json::required("session_id", &SessionStart::session_id));
}
constexpr auto json_record(const SessionStop*) {
  return json::kind<SessionStop>("session_stop", json::required("session_id", &SessionStop::session_id));
}
constexpr auto json_record(const ListDisplays*) { return json::kind<ListDisplays>("list_displays"); }
constexpr auto json_record(const SelectDisplay*) {
  return json::kind<SelectDisplay>("select_display", json::required("display_id", &SelectDisplay::display_id));
}
constexpr auto json_record(const Input*) {
  return json::kind<Input>("input", json::required("events", &Input::events));
}
constexpr auto json_record(const ClipboardSet*) {
  return json::kind<ClipboardSet>("clipboard_set", json::required("text", &ClipboardSet::text));
}
constexpr auto json_record(const ClipboardGet*) { return json::kind<ClipboardGet>("clipboard_get"); }
constexpr auto json_record(const QueryPermissions*) { return json::kind<QueryPermissions>("query_permissions"); }
constexpr auto json_record(const Shutdown*) { return json::kind<Shutdown>("shutdown"); }

struct Ack {
  friend bool operator==(const Ack&, const Ack&) = default;
};
struct Displays {
  std::vector<DisplayInfo> displays;
  friend bool operator==(const Displays&, const Displays&) = default;
};
struct Clipboard {
  std::optional<SecretString> text;  // none: the clipboard has no text
  friend bool operator==(const Clipboard&, const Clipboard&) = default;
};
struct Permissions {
  PermissionState state;
  friend bool operator==(const Permissions&, const Permissions&) = default;
};
struct Error {
  std::string message;
  friend bool operator==(const Error&, const Error&) = default;
};

constexpr auto json_record(const Ack*) { return json::kind<Ack>("ack"); }
constexpr auto json_record(const Displays*) {
  return json::kind<Displays>("displays", json::required("displays", &Displays::displays));
}
constexpr auto json_record(const Clipboard*) {
  return json::kind<Clipboard>("clipboard",
                               json::optional_defaulted("text", &Clipboard::text, json::WhenNone::write_null));
}
constexpr auto json_record(const Permissions*) {
  return json::kind<Permissions>("permissions", json::required("state", &Permissions::state));
}
constexpr auto json_record(const Error*) {
  return json::kind<Error>("error", json::required("message", &Error::message));
}

}  // namespace helper

using HelperRequest =
    std::variant<helper::SessionStart, helper::SessionStop, helper::ListDisplays, helper::SelectDisplay, helper::Input,
                 helper::ClipboardSet, helper::ClipboardGet, helper::QueryPermissions, helper::Shutdown>;
using HelperResponse =
    std::variant<helper::Ack, helper::Displays, helper::Clipboard, helper::Permissions, helper::Error>;

namespace helper {
constexpr auto json_union(const HelperRequest*) { return json::tagged_union<HelperRequest>("HelperRequest", "type"); }
constexpr auto json_union(const HelperResponse*) {
  return json::tagged_union<HelperResponse>("HelperResponse", "type");
}
}  // namespace helper

// One line's text (without its line feed) read whole; errors carry line and column.
json::JsonResult<HelperRequest> parse_helper_request(std::string_view line);
json::JsonResult<HelperResponse> parse_helper_response(std::string_view line);

// The compact JSON object, without the line feed.
std::string serialize_helper_request(const HelperRequest& request);
std::string serialize_helper_response(const HelperResponse& response);

}  // namespace vimo
