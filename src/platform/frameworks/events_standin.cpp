// This host's stand-in for the CoreGraphics event calls: events are plain records, and posting one
// appends its line to the stand-in directory's `events.jsonl`.
#include "src/platform/frameworks/events_standin.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <fstream>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "src/platform/frameworks/standin_directory.h"

namespace vimo::frameworks {

enum class CreationKind { Mouse, ScrollWheel, Keyboard };

struct CgEvent {
  CreationKind kind = CreationKind::Mouse;
  CgEventType type = CgEventType::MouseMoved;
  CgPoint location{};
  CgMouseButton button = CgMouseButton::Left;
  std::optional<std::int64_t> button_number{};
  std::optional<std::uint64_t> flags{};
  std::uint16_t key_code = 0;
  bool down = false;
  std::optional<std::u16string> text{};
  CgScrollUnit units = CgScrollUnit::Pixel;
  std::vector<std::int32_t> wheels{};
};

namespace {

std::atomic<std::size_t> g_live_events{0};
// Posts from several threads each append a whole line.
std::mutex g_post_mutex;

bool creation_refused(CreationKind kind) {
  std::ifstream in(standin_directory() / "events_null_creation");
  std::string line;
  if (!in || !std::getline(in, line)) return false;
  switch (kind) {
    case CreationKind::Mouse:
      return line == "mouse";
    case CreationKind::ScrollWheel:
      return line == "scroll_wheel";
    case CreationKind::Keyboard:
      return line == "keyboard";
  }
  return false;
}

CgEventHandle make(CgEvent event) {
  if (creation_refused(event.kind)) return nullptr;
  g_live_events.fetch_add(1);
  return CgEventHandle(new CgEvent(std::move(event)));
}

std::string line_of(const CgEvent& e) {
  std::string out = fmt::format("{{\"type\":{}", static_cast<std::uint32_t>(e.type));
  switch (e.kind) {
    case CreationKind::Mouse:
      out += fmt::format(",\"x\":{},\"y\":{},\"mouse_button\":{}", e.location.x, e.location.y,
                         static_cast<std::uint32_t>(e.button));
      if (e.button_number) out += fmt::format(",\"button_number\":{}", *e.button_number);
      if (e.flags) out += fmt::format(",\"flags\":{}", *e.flags);
      break;
    case CreationKind::Keyboard:
      out += fmt::format(",\"key_code\":{},\"down\":{}", e.key_code, e.down);
      if (e.flags) out += fmt::format(",\"flags\":{}", *e.flags);
      if (e.text) {
        std::vector<unsigned> units(e.text->begin(), e.text->end());
        out += fmt::format(",\"utf16\":[{}]", fmt::join(units, ","));
      }
      break;
    case CreationKind::ScrollWheel:
      out +=
          fmt::format(",\"units\":{},\"wheels\":[{}]", static_cast<std::uint32_t>(e.units), fmt::join(e.wheels, ","));
      break;
  }
  out += "}\n";
  return out;
}

}  // namespace

void cf_release(CgEvent* event) {
  if (event == nullptr) return;
  delete event;
  g_live_events.fetch_sub(1);
}

CgEventHandle cg_event_create_mouse_event(CgEventType type, CgPoint location, CgMouseButton button) {
  return make({.kind = CreationKind::Mouse, .type = type, .location = location, .button = button});
}

CgEventHandle cg_event_create_scroll_wheel_event2(CgScrollUnit unit, std::uint32_t wheel_count, std::int32_t wheel1,
                                                  std::int32_t wheel2, std::int32_t wheel3) {
  std::vector<std::int32_t> wheels{wheel1, wheel2, wheel3};
  wheels.resize(std::min<std::size_t>(wheel_count, 3));
  return make({.kind = CreationKind::ScrollWheel,
               .type = CgEventType::ScrollWheel,
               .units = unit,
               .wheels = std::move(wheels)});
}

CgEventHandle cg_event_create_keyboard_event(std::uint16_t virtual_key, bool key_down) {
  return make({.kind = CreationKind::Keyboard,
               .type = key_down ? CgEventType::KeyDown : CgEventType::KeyUp,
               .key_code = virtual_key,
               .down = key_down});
}

void cg_event_set_integer_value_field(CgEvent& event, CgEventField field, std::int64_t value) {
  if (field == CgEventField::MouseButtonNumber) event.button_number = value;
}

void cg_event_set_flags(CgEvent& event, std::uint64_t flags) { event.flags = flags; }

void cg_event_keyboard_set_unicode_string(CgEvent& event, std::size_t length, const char16_t* text) {
  event.text = length == 0 ? std::u16string() : std::u16string(text, length);
}

void cg_event_post_hid(CgEvent& event) {
  const std::string line = line_of(event);
  const auto path = standin_directory() / "events.jsonl";
  std::lock_guard lock(g_post_mutex);
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (fd < 0) return;  // a system with nowhere to deliver events drops them, as the real tap does
  std::string_view rest = line;
  while (!rest.empty()) {
    ssize_t n = ::write(fd, rest.data(), rest.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    rest.remove_prefix(static_cast<std::size_t>(n));
  }
  ::close(fd);
}

namespace events_standin {

std::size_t live_event_count() { return g_live_events.load(); }

}  // namespace events_standin

}  // namespace vimo::frameworks
