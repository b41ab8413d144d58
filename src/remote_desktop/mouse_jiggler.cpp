#include "src/remote_desktop/mouse_jiggler.h"

#include <pthread.h>
#include <signal.h>
#include <sys/wait.h>

#include <cerrno>
#include <string>
#include <system_error>
#include <utility>

#include "src/logging/logging.h"

namespace vimo {

namespace {

constexpr std::string_view kLogTarget = "vimo_agent::mouse_jiggler";
// Linux refuses thread names longer than 15 bytes.
constexpr const char* kThreadName = "vimo-mouse-jigg";

// Whether the child has ended, asked without waiting and without reaping it (the handle still
// reaps it); none when the question fails.
std::optional<bool> has_ended(const process::Child& child) {
  siginfo_t info{};
  if (::waitid(P_PID, static_cast<id_t>(child.pid()), &info, WEXITED | WNOHANG | WNOWAIT) != 0) return std::nullopt;
  return info.si_pid != 0;
}

}  // namespace

MouseJiggler::MouseJiggler(MouseJigglerOptions options) : options_(std::move(options)) {}

MouseJiggler::~MouseJiggler() {
  {
    std::lock_guard lock(stop_mutex_);
    stopping_ = true;
  }
  stop_cv_.notify_all();
  if (thread_.joinable()) thread_.join();
}

void MouseJiggler::set_enabled(bool enabled) {
  enabled_.store(enabled, std::memory_order_release);
  VIMO_INFO(kLogTarget, "mouse jiggler state changed", log::dbg("enabled", enabled));
  if (Status updated = update_keep_awake_inhibitor(enabled); !updated.ok()) {
    VIMO_WARN(kLogTarget, "could not update native keep-awake inhibitor; pointer pulses will still be attempted",
              log::disp("error", updated.error().chain_text()), log::dbg("enabled", enabled));
  }
  if (enabled) {
    if (Status pulsed = pulse(); !pulsed.ok()) {
      VIMO_WARN(kLogTarget, "initial mouse jiggler pulse failed", log::disp("error", pulsed.error().chain_text()));
    }
  }
  start_thread();
}

Status MouseJiggler::update_keep_awake_inhibitor(bool enabled) {
  std::lock_guard lock(slot_mutex_);
  if (enabled) {
    // Still running, or not known to have ended: left alone.
    if (inhibitor_ && has_ended(*inhibitor_) != true) return {};
    auto started = process::Child::spawn(
        process::Command::inherited(options_.caffeinate.string(), {"-i", "-m", "-d", "-u", "-s"}));
    if (!started.ok()) return error_fmt("start caffeinate: {}", started.error().plain_text());
    // An ended predecessor is reaped as its handle goes.
    inhibitor_ = std::move(*started);
    return {};
  }
  if (!inhibitor_) return {};
  std::optional<process::Child> child = std::exchange(inhibitor_, std::nullopt);
  if (Status killed = child->kill(SIGKILL); !killed.ok()) {
    // One that cannot be killed stays tracked, so that a later call can try again.
    if (has_ended(*child) != true) inhibitor_ = std::move(child);
    return error_fmt("stop caffeinate: {}", killed.error().plain_text());
  }
  // Reaps it; how it ended does not matter.
  (void)child->wait_with_output();
  return {};
}

Status MouseJiggler::pulse() {
  auto done = process::run(
      process::Command::inherited(options_.caffeinate.string(), {"-u", "-t", std::to_string(options_.pulse.count())}));
  if (!done.ok()) return error_fmt("pulse caffeinate: {}", done.error().plain_text());
  if (!done->status.success()) return error_fmt("caffeinate activity pulse failed: {}", done->status.describe());
  return {};
}

std::optional<pid_t> MouseJiggler::inhibitor_pid() {
  std::lock_guard lock(slot_mutex_);
  if (!inhibitor_) return std::nullopt;
  return inhibitor_->pid();
}

void MouseJiggler::start_thread() {
  try {
    // A start that throws leaves the guard unset, so the next call tries again.
    std::call_once(thread_once_, [this] {
      thread_ = std::thread([this] { thread_body(); });
      ::pthread_setname_np(thread_.native_handle(), kThreadName);
    });
  } catch (const std::system_error& e) {
    VIMO_ERROR(kLogTarget, "spawn mouse jiggler thread", log::disp("error", e.what()));
  }
}

void MouseJiggler::thread_body() {
  bool was_on = false;
  for (;;) {
    {
      // A whole interval, whatever wakes the wait early, unless the jiggler goes.
      std::unique_lock lock(stop_mutex_);
      if (stop_cv_.wait_for(lock, options_.interval, [this] { return stopping_; })) return;
    }
    const bool on = enabled_.load(std::memory_order_acquire);
    const bool first = !was_on;
    was_on = on;
    if (!on) continue;
    if (Status pulsed = pulse(); !pulsed.ok()) {
      VIMO_WARN(kLogTarget, "mouse jiggler pulse failed", log::disp("error", pulsed.error().chain_text()));
    } else if (first) {
      VIMO_INFO(kLogTarget, "mouse jiggler emitted its first keep-awake pulse", log::dbg("relative_x", 1),
                log::dbg("return_relative_x", -1),
                log::dbg("interval_secs", std::chrono::duration_cast<std::chrono::seconds>(options_.interval).count()));
    }
  }
}

MouseJiggler& service_mouse_jiggler() {
  // Lives as long as the process; its thread never ends.
  static MouseJiggler* const jiggler = new MouseJiggler();
  return *jiggler;
}

void set_mouse_jiggler_enabled(bool enabled) { service_mouse_jiggler().set_enabled(enabled); }

}  // namespace vimo
