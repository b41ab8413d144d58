// This host's stand-in for the banner's AppKit calls: a record of what would be shown.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <filesystem>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>

#include "shared/json/value.h"
#include "src/base/unique_fd.h"
#include "src/platform/frameworks/banner_window.h"
#include "src/platform/frameworks/standin_directory.h"

namespace vimo::frameworks {
namespace {

// The fixed screen of the simulated Mac: 1920 × 1080 points less a 25-point menu bar.
constexpr BannerRect kVisibleFrame{0, 0, 1920, 1055};

json::JsonValue rect_value(const BannerRect& r) {
  json::JsonValue::Object o;
  o["x"] = r.x;
  o["y"] = r.y;
  o["width"] = r.width;
  o["height"] = r.height;
  return o;
}

class StandinToolkit final : public BannerToolkit {
 public:
  bool is_main_thread() override { return ::syscall(SYS_gettid) == ::getpid(); }

  void set_activation_policy_accessory() override { record("set_activation_policy", {{"policy", "accessory"}}); }

  void register_delegate_class(std::string_view class_name) override {
    const bool existed = !classes_.insert(std::string(class_name)).second;
    record("register_delegate_class", {{"name", std::string(class_name)}, {"reused", existed}});
  }

  void run(BannerDelegate& delegate) override {
    record("run", {});
    terminated_ = false;
    delegate.did_finish_launching();
    auto next = std::chrono::steady_clock::now();
    while (!terminated_) {
      if (timer_interval_ <= 0) {
        // Without a timer nothing would ever happen again; a stand-in run ends instead.
        break;
      }
      next += std::chrono::microseconds(static_cast<long long>(timer_interval_ * 1e6));
      std::this_thread::sleep_until(next);
      const auto press = directory() / "press";
      if (::unlink(press.c_str()) == 0 && button_enabled_) {
        record("press", {});
        delegate.end_support();
      }
      if (!terminated_) delegate.tick();
    }
  }

  void terminate() override {
    terminated_ = true;
    record("terminate", {});
  }

  BannerView make_label(std::string_view text) override {
    BannerView v = next_view_++;
    record("make_label", {{"view", v}, {"text", std::string(text)}});
    return v;
  }
  BannerView make_button(std::string_view title) override {
    BannerView v = next_view_++;
    button_enabled_ = true;
    record("make_button", {{"view", v}, {"title", std::string(title)}, {"action", "endSupport:"}});
    return v;
  }
  void set_frame(BannerView view, BannerRect frame) override {
    record("set_frame", {{"view", view}, {"frame", rect_value(frame)}});
  }
  void set_autoresizing_mask(BannerView view, unsigned mask) override {
    record("set_autoresizing_mask", {{"view", view}, {"mask", static_cast<std::uint64_t>(mask)}});
  }
  void set_string_value(BannerView label, std::string_view text) override {
    record("set_string_value", {{"view", label}, {"text", std::string(text)}});
  }
  void set_has_destructive_action(BannerView button, bool destructive) override {
    record("set_has_destructive_action", {{"view", button}, {"value", destructive}});
  }
  void set_title(BannerView button, std::string_view title) override {
    record("set_title", {{"view", button}, {"title", std::string(title)}});
  }
  void set_enabled(BannerView button, bool enabled) override {
    button_enabled_ = enabled;
    record("set_enabled", {{"view", button}, {"value", enabled}});
  }

  BannerView make_window(BannerRect content, unsigned style_mask) override {
    BannerView v = next_view_++;
    window_frames_[v] = content;
    record("make_window", {{"view", v},
                           {"content", rect_value(content)},
                           {"style_mask", static_cast<std::uint64_t>(style_mask)},
                           {"backing", "buffered"},
                           {"defer", false}});
    return v;
  }
  void set_released_when_closed(BannerView w, bool released) override {
    record("set_released_when_closed", {{"view", w}, {"value", released}});
  }
  void set_window_title(BannerView w, std::string_view title) override {
    record("set_window_title", {{"view", w}, {"title", std::string(title)}});
  }
  void set_level(BannerView w, int level) override { record("set_level", {{"view", w}, {"level", level}}); }
  void set_collection_behavior(BannerView w, unsigned behavior) override {
    record("set_collection_behavior", {{"view", w}, {"value", static_cast<std::uint64_t>(behavior)}});
  }
  void set_movable(BannerView w, bool movable) override { record("set_movable", {{"view", w}, {"value", movable}}); }
  void set_movable_by_window_background(BannerView w, bool movable) override {
    record("set_movable_by_window_background", {{"view", w}, {"value", movable}});
  }
  void set_hides_on_deactivate(BannerView w, bool hides) override {
    record("set_hides_on_deactivate", {{"view", w}, {"value", hides}});
  }
  void set_content_min_size(BannerView w, double width, double height) override {
    record("set_content_min_size", {{"view", w}, {"width", width}, {"height", height}});
  }
  void add_subview(BannerView w, BannerView view) override { record("add_subview", {{"window", w}, {"view", view}}); }
  BannerRect window_frame(BannerView w) override {
    // A titled window's frame is its content plus a 28-point title bar.
    BannerRect f = window_frames_[w];
    f.height += 28;
    return f;
  }
  void set_frame_top_left_point(BannerView w, double x, double y) override {
    record("set_frame_top_left_point", {{"view", w}, {"x", x}, {"y", y}});
  }
  void order_front_regardless(BannerView w) override { record("order_front_regardless", {{"view", w}}); }

  std::optional<BannerRect> main_screen_visible_frame() override { return kVisibleFrame; }

  void schedule_repeating_timer(double interval_seconds) override {
    timer_interval_ = interval_seconds;
    record("schedule_repeating_timer", {{"interval", interval_seconds}});
  }

 private:
  static std::filesystem::path directory() { return standin_directory() / "banner"; }

  void record(std::string_view call, std::initializer_list<std::pair<const std::string, json::JsonValue>> fields) {
    json::JsonValue::Object o(fields);
    o["call"] = std::string(call);
    std::string line = json::JsonValue(std::move(o)).to_string() + "\n";
    const auto path = directory() / "calls.jsonl";
    UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644));
    if (fd.valid()) {
      [[maybe_unused]] ssize_t n = ::write(fd.get(), line.data(), line.size());
    }
  }

  std::set<std::string> classes_;
  std::map<BannerView, BannerRect> window_frames_;
  BannerView next_view_ = 1;
  double timer_interval_ = 0;
  bool terminated_ = false;
  bool button_enabled_ = false;
};

}  // namespace

BannerToolkit& banner_toolkit() {
  static StandinToolkit toolkit;
  return toolkit;
}

}  // namespace vimo::frameworks
