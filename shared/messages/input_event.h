// One remote input event of a remote-desktop session, tagged by "kind": pointer movement, pointer
// button, wheel turn, key, new clipboard text or text input. Carried by the `input` and
// `remote_desktop_input` commands and by the desktop helper's `input` request.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>

#include "shared/base/secret_string.h"
#include "shared/json/buffered.h"
#include "shared/json/describe.h"
#include "shared/json/error.h"
#include "shared/json/writer.h"
#include "shared/records/input.h"
#include "shared/records/secret_json.h"

namespace vimo {

namespace input {

struct PointerMove {
  std::int32_t x = 0;
  std::int32_t y = 0;
  std::optional<std::uint32_t> display_id;
  friend bool operator==(const PointerMove&, const PointerMove&) = default;
};

struct PointerButton {
  std::int32_t x = 0;
  std::int32_t y = 0;
  vimo::PointerButton button = vimo::PointerButton::None;
  bool down = false;
  std::optional<std::uint32_t> display_id;
  friend bool operator==(const PointerButton&, const PointerButton&) = default;
};

struct PointerWheel {
  std::int32_t x = 0;
  std::int32_t y = 0;
  std::int32_t dx = 0;
  std::int32_t dy = 0;
  std::optional<std::uint32_t> display_id;
  friend bool operator==(const PointerWheel&, const PointerWheel&) = default;
};

// `text` holds the typed characters when `code` is KeyCode::Printable; carried for every code.
// Typed and copied text is held as a secret string: wiped when released, never shown in a text
// form.
struct Key {
  KeyCode code = KeyCode::Escape;
  bool down = false;
  SecretString text;
  friend bool operator==(const Key&, const Key&) = default;
};

struct ClipboardSet {
  SecretString text;
  friend bool operator==(const ClipboardSet&, const ClipboardSet&) = default;
};

struct InputText {
  SecretString text;
  friend bool operator==(const InputText&, const InputText&) = default;
};

// `display_id` is the one member of the union that is left out when absent.
constexpr auto json_record(const PointerMove*) {
  using namespace json;
  using K = PointerMove;
  return kind<K>("pointer_move", required("x", &K::x), required("y", &K::y),
                 optional_defaulted("display_id", &K::display_id, WhenNone::leave_out));
}
constexpr auto json_record(const PointerButton*) {
  using namespace json;
  using K = PointerButton;
  return kind<K>("pointer_button", required("x", &K::x), required("y", &K::y), required("button", &K::button),
                 required("down", &K::down), optional_defaulted("display_id", &K::display_id, WhenNone::leave_out));
}
constexpr auto json_record(const PointerWheel*) {
  using namespace json;
  using K = PointerWheel;
  return kind<K>("pointer_wheel", required("x", &K::x), required("y", &K::y), required("dx", &K::dx),
                 required("dy", &K::dy), optional_defaulted("display_id", &K::display_id, WhenNone::leave_out));
}
constexpr auto json_record(const Key*) {
  using namespace json;
  return kind<Key>("key", required("code", &Key::code), required("down", &Key::down), required("text", &Key::text));
}
constexpr auto json_record(const ClipboardSet*) {
  return json::kind<ClipboardSet>("clipboard_set", json::required("text", &ClipboardSet::text));
}
constexpr auto json_record(const InputText*) {
  return json::kind<InputText>("input_text", json::required("text", &InputText::text));
}

}  // namespace input

using InputEvent = std::variant<input::PointerMove, input::PointerButton, input::PointerWheel, input::Key,
                                input::ClipboardSet, input::InputText>;

namespace input {
constexpr auto json_union(const InputEvent*) { return json::tagged_union<InputEvent>("InputEvent", "kind"); }
// The diagnostic text form of an event (defined once, in input_event.cpp).
void append_text_form(std::string& out, const InputEvent& event);
}  // namespace input

// Reads one event from a value already buffered whole (the tag may be a kind name or its place
// 0 to 5). Errors carry no position.
json::JsonResult<InputEvent> parse_input_event(const json::BufferedValue& value);

// Appends the compact JSON object of one event: "kind" first, then the members in order.
void serialize_input_event(const InputEvent& event, json::JsonWriter& out);

// The diagnostic text form, e.g. `Key { code: Printable, down: true, text: "[REDACTED]" }`.
std::string input_event_text(const InputEvent& event);

}  // namespace vimo
