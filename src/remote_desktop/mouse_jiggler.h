// The keep-awake switch ("mouse jiggler") the server turns on and off: while it is on, the service
// holds one long-running `caffeinate -i -m -d -u -s` (no idle, disk, display or system sleep, the
// user declared active) and a thread of its own runs `caffeinate -u -t 1` every 30 s, which declares
// the user active for a second. No pointer event is synthesised. Nothing is kept across restarts.
//
// The service has one jiggler (`set_mouse_jiggler_enabled`); tests build their own with short
// intervals.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <optional>
#include <thread>

#include "src/base/error.h"
#include "src/platform/process.h"

namespace vimo {

struct MouseJigglerOptions {
  std::filesystem::path caffeinate = "/usr/bin/caffeinate";
  // Between two wake-ups of the pulse thread.
  std::chrono::milliseconds interval = std::chrono::seconds(30);
  // How long one pulse declares the user active (caffeinate's -t, whole seconds).
  std::chrono::seconds pulse = std::chrono::seconds(1);
};

class MouseJiggler {
 public:
  explicit MouseJiggler(MouseJigglerOptions options = {});
  // Stops and joins the pulse thread and kills a held inhibitor. The service's jiggler is never
  // destroyed.
  ~MouseJiggler();
  MouseJiggler(const MouseJiggler&) = delete;
  MouseJiggler& operator=(const MouseJiggler&) = delete;

  // Turns the switch on or off: updates the inhibitor and, when enabling, runs one pulse (about a
  // second), logging what fails; the first call starts the pulse thread, whatever it asks. Blocks.
  void set_enabled(bool enabled);

  // Enabling starts the inhibitor unless one is still running; disabling SIGKILLs and reaps it.
  // Errors, each one text with its cause folded in: "start caffeinate: {cause}", "stop caffeinate:
  // {system error}" (the inhibitor is kept unless it has ended).
  Status update_keep_awake_inhibitor(bool enabled);

  // One user-activity pulse, run to its end. Errors: "pulse caffeinate: {cause}" (one text),
  // "caffeinate activity pulse failed: {status}".
  Status pulse();

  bool enabled() const { return enabled_.load(std::memory_order_acquire); }
  // The process id of the inhibitor held now, if any.
  std::optional<pid_t> inhibitor_pid();

 private:
  void start_thread();
  void thread_body();

  const MouseJigglerOptions options_;
  std::atomic<bool> enabled_{false};
  std::mutex slot_mutex_;
  std::optional<process::Child> inhibitor_;
  std::once_flag thread_once_;
  std::mutex stop_mutex_;
  std::condition_variable stop_cv_;
  bool stopping_ = false;
  std::thread thread_;
};

// The service's one jiggler, with the default options.
MouseJiggler& service_mouse_jiggler();

// The server's "mouse_jiggler" switch, on the service's jiggler.
void set_mouse_jiggler_enabled(bool enabled);

}  // namespace vimo
