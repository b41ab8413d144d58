#include "shared/messages/input_event.h"

#include "shared/messages/text_forms.h"

namespace vimo {

json::JsonResult<InputEvent> parse_input_event(const json::BufferedValue& value) {
  return json::read_buffered<InputEvent>(value);
}

void serialize_input_event(const InputEvent& event, json::JsonWriter& out) { json::write_json(out, event); }

namespace input {
void append_text_form(std::string& out, const InputEvent& event) {
  std::visit([&](const auto& kind) { text::append_record(out, kind); }, event);
}
}  // namespace input

std::string input_event_text(const InputEvent& event) {
  std::string out;
  input::append_text_form(out, event);
  return out;
}

}  // namespace vimo
