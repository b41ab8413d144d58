// The state of the remote desktop as the pipelines tell the server about it.
//
// - `SessionStateTracker`: turns the desktop state, recorded every few seconds, into notices: one
//   on every change, and while a non-interactive state lasts one repeat every `threshold` records.
// - The session-event catalogue: the code, severity and message of every `remote_desktop_diagnostic`
//   the pipelines send about the session state, display switching and black frames.
// - `DisplaySwitch`: the retry rule of a display switch inside a capture loop.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/thread_pool.hpp>

#include "shared/messages/agent_message.h"
#include "shared/messages/server_message.h"
#include "shared/records/remote_desktop.h"
#include "src/base/async_queue.h"
#include "src/base/async_sync.h"
#include "src/base/error.h"
#include "src/base/session_feature.h"
#include "src/platform/console_user.h"
#include "src/platform/macos/displays.h"

namespace vimo {

// ---- desktop session state ---------------------------------------------------------------------

enum class DesktopSessionState : std::uint8_t { Interactive = 0, Locked = 1, SecureDesktop = 2, NoUser = 3 };

// One `remote_desktop_diagnostic` event's texts.
struct SessionNotice {
  std::string_view code;
  std::string_view severity;
  std::string message;
  friend bool operator==(const SessionNotice&, const SessionNotice&) = default;
};

// The notice on entering a state ("session.locked", "warning", "Remote workstation is locked", ...).
SessionNotice entering_notice(DesktopSessionState state);
// The notice repeated while a non-interactive state lasts (always "warning"); none for interactive.
std::optional<SessionNotice> lasting_notice(DesktopSessionState state);

// The most recently recorded state, shared between the task that records it and the readers of a
// helper link (each holds its own `std::shared_ptr`).
class SharedSessionState {
 public:
  DesktopSessionState load() const {
    std::lock_guard lock(mutex_);
    return state_;
  }
  void store(DesktopSessionState state) {
    std::lock_guard lock(mutex_);
    state_ = state;
  }

 private:
  mutable std::mutex mutex_;
  DesktopSessionState state_ = DesktopSessionState::Interactive;
};

// Owned by one task; only `shared` is shared.
struct SessionStateTracker {
  std::shared_ptr<SharedSessionState> shared = std::make_shared<SharedSessionState>();
  // Records of the same non-interactive state since its last notice.
  std::uint32_t repeat_count = 0;
  // Records of an unchanged non-interactive state that make one repeated notice (at least 1).
  std::uint32_t threshold = 5;
  DesktopSessionState last_state = DesktopSessionState::Interactive;
};

// threshold = repeat / poll seconds (at least 1), or 5 when `poll_secs` is 0. The service uses 2, 10.
SessionStateTracker new_session_state_tracker(std::uint32_t poll_secs, std::uint32_t repeat_secs);

// Stores `state` in the shared state, then returns the notice it makes, if any: the entering notice
// of a changed state; for an unchanged non-interactive state the lasting notice on every
// `threshold`-th record; nothing for an unchanged interactive state.
std::optional<SessionNotice> record_session_state(SessionStateTracker& tracker, DesktopSessionState state);

// ---- the other session events of the pipelines ------------------------------------------------

inline constexpr std::string_view kDisplaySwitchFailedCode = "display_switch_failed";
inline constexpr std::string_view kCaptureDarkFramesCode = "capture_dark_frames";
inline constexpr std::string_view kCaptureFramesRecoveredCode = "capture_frames_recovered";

// "display_switch_failed", "warning", "Could not switch to the selected monitor: " and the failure's
// whole chain.
SessionNotice display_switch_failed_notice(const AgentError& failure);
// "capture_dark_frames", "warning", the sustained-black-frames text.
SessionNotice capture_dark_frames_notice();
// "capture_frames_recovered", "info", the visible-content-again text.
SessionNotice capture_frames_recovered_notice();

// The `remote_desktop_diagnostic` report of a notice, stamped now.
agent::RemoteDesktopDiagnostic diagnostic_report(std::string device_id, std::string session_id,
                                                 const SessionNotice& notice);

// ---- display switching ------------------------------------------------------------------------

// The retry rule of a display switch, for a capture loop that checks once per tick. A selection
// starts a switch whose first attempt is due at once and whose window closes `window` later; a
// failed attempt inside the window is retried `retry` after the failure, one at or after the
// window's end gives up. A newer selection replaces a pending one and opens a new window.
//
//   if (auto id = sw.due(now)) {
//     auto r = try_switch(*id);
//     if (!r.ok()) { if (sw.failed(now) == DisplaySwitch::AfterFailure::GiveUp) send(...); }
//     else sw.ended();  // switched, or nothing to switch
//   }
class DisplaySwitch {
 public:
  using Clock = std::chrono::steady_clock;
  struct Timings {
    Clock::duration window = std::chrono::seconds(6);
    Clock::duration retry = std::chrono::milliseconds(300);
  };
  enum class AfterFailure { Retry, GiveUp };

  DisplaySwitch() = default;
  explicit DisplaySwitch(Timings timings) : timings_(timings) {}

  // A selection read at `now`.
  void select(std::uint32_t display_id, Clock::time_point now);
  // The display to try now, when a switch is pending and its next attempt is due.
  std::optional<std::uint32_t> due(Clock::time_point now) const;
  // The attempt switched, or found nothing to switch (unknown id, already shown): the switch ends.
  void ended() { pending_.reset(); }
  // The attempt made at `now` failed: retry later, or give up (the switch ends).
  AfterFailure failed(Clock::time_point now);
  bool pending() const { return pending_.has_value(); }

 private:
  struct Pending {
    std::uint32_t display_id = 0;
    Clock::time_point deadline;
    Clock::time_point next_attempt;
  };
  Timings timings_;
  std::optional<Pending> pending_;
};

// A display's bounds in global display coordinates, where absolute pointer input is mapped.
using DisplayRect = platform::DisplayRect;

}  // namespace vimo
