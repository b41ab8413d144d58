#include "src/remote_desktop/dispatch_input.h"

#include <variant>

#include "src/logging/logging.h"

namespace vimo {

namespace {

constexpr std::string_view kLogTarget = "vimo_agent::remote_desktop";

struct Route {
  platform::InputSink& sink;
  Status operator()(const input::PointerMove& e) { return sink.pointer_move(e.x, e.y); }
  Status operator()(const input::PointerButton& e) { return sink.pointer_button(e.x, e.y, e.button, e.down); }
  Status operator()(const input::PointerWheel& e) { return sink.pointer_wheel(e.x, e.y, e.dx, e.dy); }
  Status operator()(const input::Key& e) { return sink.key(e.code, e.down, e.text.view()); }
  Status operator()(const input::ClipboardSet& e) { return sink.clipboard_set(e.text.view()); }
  Status operator()(const input::InputText& e) { return sink.input_text(e.text.view()); }
};

}  // namespace

Status dispatch_input(platform::InputSink& sink, const InputEvent& event) {
  Status done = std::visit(Route{sink}, event);
  if (!done.ok()) {
    // The text form shows no key, typed or clipboard text: without Accessibility every key fails,
    // and typed passwords must not land in the log.
    VIMO_WARN(kLogTarget, "dispatch_input: sink returned error", log::disp("event", input_event_text(event)),
              log::disp("error", done.error().chain_text()));
  }
  return done;
}

}  // namespace vimo
