// This host's stand-in for the CoreGraphics display calls, and the simulated displays the
// screen-capture and virtual-display stand-ins share.
#include "src/platform/frameworks/displays_standin.h"

#include <algorithm>
#include <cmath>
#include <fstream>
#include <mutex>
#include <sstream>

#include "shared/json/value.h"
#include "src/platform/frameworks/standin_directory.h"

namespace vimo::frameworks {
namespace standin {
namespace {

struct VirtualDisplays {
  std::mutex mutex;
  std::uint32_t next_id = 0x4000'0001;
  std::vector<SimulatedDisplay> live;
};

VirtualDisplays& virtual_displays() {
  static VirtualDisplays v;
  return v;
}

std::optional<double> number(const json::JsonValue* v) {
  if (v == nullptr || !v->is_number()) return std::nullopt;
  return v->as_number()->as_double();
}

std::optional<std::uint32_t> count(const json::JsonValue* v) {
  auto n = number(v);
  if (!n || *n < 0 || *n > 4294967295.0) return std::nullopt;
  return static_cast<std::uint32_t>(*n);
}

std::string text(const json::JsonValue* v) { return v != nullptr && v->is_string() ? *v->as_string() : std::string(); }

// [a, b] or [a, b, c, d] of numbers.
std::vector<double> numbers(const json::JsonValue* v) {
  std::vector<double> out;
  if (v == nullptr || !v->is_array()) return out;
  for (const auto& e : *v->as_array()) out.push_back(number(&e).value_or(0));
  return out;
}

SimulatedDisplay read_display(const json::JsonValue& d) {
  SimulatedDisplay out;
  out.id = count(d.get("id")).value_or(0);
  auto bounds = numbers(d.get("bounds"));
  auto size = numbers(d.get("capture_size"));
  if (bounds.size() == 4) out.bounds = CgRect{bounds[0], bounds[1], bounds[2], bounds[3]};
  if (size.size() == 2) {
    out.capture_width = static_cast<std::uint32_t>(std::max(0.0, size[0]));
    out.capture_height = static_cast<std::uint32_t>(std::max(0.0, size[1]));
  } else if (bounds.size() == 4) {
    out.capture_width = static_cast<std::uint32_t>(std::max(0.0, std::trunc(bounds[2])));
    out.capture_height = static_cast<std::uint32_t>(std::max(0.0, std::trunc(bounds[3])));
  } else {
    out.capture_width = 1920;
    out.capture_height = 1080;
  }
  if (bounds.size() != 4) out.bounds = CgRect{0, 0, double(out.capture_width), double(out.capture_height)};
  out.row_padding = count(d.get("row_padding")).value_or(64);
  if (const auto* s = d.get("shareable"); s != nullptr && s->is_bool()) out.shareable = *s->as_bool();
  const std::string content = text(d.get("content"));
  if (content == "black") out.picture = FramePicture::Black;
  if (content == "still") out.picture = FramePicture::Still;
  if (content == "replay") {
    const auto* r = d.get("replay");
    if (r != nullptr) {
      out.replay =
          ReplaySource{text(r->get("file")), count(r->get("width")).value_or(0), count(r->get("height")).value_or(0)};
    }
  }
  if (auto fps = number(d.get("fps")); fps && *fps > 0) out.fps = *fps;
  if (auto frames = count(d.get("frames"))) out.frames = *frames;
  out.on_request = text(d.get("delivery")) == "on_request";
  if (auto after = count(d.get("resize_after"))) {
    auto to = numbers(d.get("resize_to"));
    if (to.size() == 2) {
      out.resize_after = *after;
      out.resize_width = static_cast<std::uint32_t>(std::max(0.0, to[0]));
      out.resize_height = static_cast<std::uint32_t>(std::max(0.0, to[1]));
    }
  }
  return out;
}

SimulatedMac read_file() {
  SimulatedMac mac;
  std::ifstream in(standin_directory() / "displays.json", std::ios::binary);
  if (!in) {
    SimulatedDisplay one;
    one.id = 1;
    one.capture_width = 1920;
    one.capture_height = 1080;
    one.bounds = CgRect{0, 0, 1920, 1080};
    mac.displays.push_back(one);
    return mac;
  }
  std::ostringstream ss;
  ss << in.rdbuf();
  auto parsed = json::parse_json_value_str(ss.str());
  if (!parsed.ok() || !parsed->is_object()) return mac;
  if (const auto* list = parsed->get("displays"); list != nullptr && list->is_array()) {
    for (const auto& d : *list->as_array()) mac.displays.push_back(read_display(d));
  }
  mac.main = count(parsed->get("main"));
  mac.active_count = count(parsed->get("active_count"));
  if (auto e = number(parsed->get("active_count_error"))) mac.active_count_error = static_cast<std::int32_t>(*e);
  if (const auto* f = parsed->get("faults"); f != nullptr) {
    mac.faults.probe = text(f->get("probe"));
    mac.faults.start = text(f->get("start"));
    mac.faults.missing_class = text(f->get("missing_class"));
    mac.faults.queue = text(f->get("queue"));
    if (const auto* a = f->get("apply_settings"); a != nullptr && a->is_bool())
      mac.faults.apply_settings = *a->as_bool();
  }
  return mac;
}

}  // namespace

SimulatedMac read_simulated_mac() {
  SimulatedMac mac = read_file();
  auto& v = virtual_displays();
  std::lock_guard lock(v.mutex);
  // Virtual displays sit to the right of the others.
  double right = 0;
  for (const auto& d : mac.displays) right = std::max(right, d.bounds.x + d.bounds.width);
  for (auto d : v.live) {
    d.bounds.x = right;
    right += d.bounds.width;
    mac.displays.push_back(d);
  }
  return mac;
}

std::optional<SimulatedDisplay> find_display(const SimulatedMac& mac, std::uint32_t id) {
  for (const auto& d : mac.displays) {
    if (d.id == id) return d;
  }
  return std::nullopt;
}

std::uint32_t add_virtual_display(std::uint32_t width, std::uint32_t height) {
  auto& v = virtual_displays();
  std::lock_guard lock(v.mutex);
  SimulatedDisplay d;
  d.id = v.next_id++;
  d.capture_width = width;
  d.capture_height = height;
  d.bounds = CgRect{0, 0, double(width), double(height)};
  d.is_virtual = true;
  v.live.push_back(d);
  return d.id;
}

void remove_virtual_display(std::uint32_t id) {
  auto& v = virtual_displays();
  std::lock_guard lock(v.mutex);
  std::erase_if(v.live, [id](const SimulatedDisplay& d) { return d.id == id; });
}

}  // namespace standin

CgRect cg_display_bounds(std::uint32_t display_id) {
  auto mac = standin::read_simulated_mac();
  auto d = standin::find_display(mac, display_id);
  return d ? d->bounds : CgRect{};
}

std::uint32_t cg_main_display_id() {
  auto mac = standin::read_simulated_mac();
  if (mac.main && standin::find_display(mac, *mac.main)) return *mac.main;
  return mac.displays.empty() ? 0 : mac.displays.front().id;
}

std::int32_t cg_get_active_display_count(std::uint32_t& count) {
  auto mac = standin::read_simulated_mac();
  if (mac.active_count_error) return *mac.active_count_error;
  std::uint32_t virtual_count = 0;
  for (const auto& d : mac.displays) virtual_count += d.is_virtual ? 1 : 0;
  count = mac.active_count ? *mac.active_count + virtual_count : static_cast<std::uint32_t>(mac.displays.size());
  return 0;
}

}  // namespace vimo::frameworks
