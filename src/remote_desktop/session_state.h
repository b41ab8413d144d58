// The state of the remote desktop as the pipelines tell the server about it, and what one server
// session holds of its remote-desktop sessions.
//
// - `SessionStateTracker`: turns the desktop state, recorded every few seconds, into notices: one
//   on every change, and while a non-interactive state lasts one repeat every `threshold` records.
// - The session-event catalogue: the code, severity and message of every `remote_desktop_diagnostic`
//   the pipelines send about the session state, display switching and black frames.
// - `DisplaySwitch`: the retry rule of a display switch inside a capture loop.
// - `RemoteDesktopState`: the link and process of every running remote helper, the ICE candidates of
//   helpers that have not connected yet, and the close reasons waiting to be reported. Keys are
//   session ids as the server sent them.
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

// ---- remote-desktop sessions of a server session ----------------------------------------------

class DesktopHelpers;

// Room of a remote helper's link queue, per direction.
inline constexpr std::size_t kHelperLinkCapacity = 32;
// At most this many ICE candidates are kept per session whose helper has not connected yet.
inline constexpr std::size_t kMaxPendingIceCandidates = 64;

// The process of one remote helper: the leader of its own process group, shared between the
// helper's entry in `helper_links` and a pending delayed kill. The first `kill` (or the release of
// the last owner) sends SIGKILL to the group and reaps the leader; later calls do nothing. Neither
// waits for the leader on the calling thread, which may be one of the runtime's.
class HelperProcessHandle {
 public:
  // Owns no process (a stand-in for tests of the bookkeeping).
  HelperProcessHandle() = default;
  // Owns `leader`, a started child that leads its own process group.
  explicit HelperProcessHandle(int leader) : process_group(leader), leader_(leader) {}
  HelperProcessHandle(const HelperProcessHandle&) = delete;
  HelperProcessHandle& operator=(const HelperProcessHandle&) = delete;
  // The last owner's release: SIGKILL to the group, and the leader reaped on a thread of its own
  // (the pool `kill` hands the wait to may be gone by then).
  ~HelperProcessHandle();

  // Where `kill` waits for the leader from now on; it must outlive every call of `kill`.
  void reap_on(boost::asio::thread_pool& pool);
  // SIGKILL to the group, then the wait for the leader: on the pool given to `reap_on`, on a
  // thread of its own without one; the caller never waits. Errors (group gone, already reaped)
  // are ignored.
  void kill();
  // SIGKILL to the group and the wait for the leader on the calling thread: for the blocking pool.
  void kill_and_wait();
  // Whether the process is still owned (not yet killed).
  bool owns_process() const;

  // The helper's process group, for logs (0 when it owns none).
  int process_group = 0;

 private:
  // SIGKILL to the group; the leader to reap, 0 when there is none.
  int signal_group();

  mutable std::mutex mutex_;
  int leader_ = 0;
  boost::asio::thread_pool* reaper_ = nullptr;
};

// What a command for a helper does when the helper's link has no room.
enum class Overflow {
  Drop,  // dropped at once: the next one supersedes it (pointer moves)
  Wait,  // waits for room, at most the session's bound, then dropped with a warning
};

// A display's bounds in global display coordinates, where absolute pointer input is mapped.
using DisplayRect = platform::DisplayRect;

// The link of one running remote-helper session: the queue of commands written to the helper and
// the helper's process.
struct HelperHandle {
  QueueSender<ServerMessage> link;
  std::shared_ptr<HelperProcessHandle> process;
  // Set when a newer helper of the same session id took this one's place, so that its link's end
  // is not reported as the session's end.
  std::shared_ptr<std::atomic<bool>> displaced = std::make_shared<std::atomic<bool>>(false);
  // Set while the helper has left its link full for a whole bound: its commands are not waited
  // for (so a stopped helper costs the session one bound, not one per command) until it takes
  // one again.
  std::shared_ptr<std::atomic<bool>> stalled = std::make_shared<std::atomic<bool>>(false);
};

// Queues `message` on the helper's link as `overflow` says; a `Wait` command finds room within
// `limit` or is dropped with a warning. True when queued.
Task<bool> forward_to_helper(HelperHandle& helper, std::string_view session_id, ServerMessage message,
                             Overflow overflow, std::chrono::steady_clock::duration limit);

struct PendingIceCandidate {
  std::string candidate;
  std::optional<std::string> sdp_mid;
  std::optional<std::uint32_t> sdp_m_line_index;
};

// How the session's remote helpers are started. The defaults are the Mac's; tests replace them.
struct HelperStartSettings {
  std::filesystem::path launchctl = "/bin/launchctl";
  std::filesystem::path sudo = "/usr/bin/sudo";
  std::filesystem::path log_path = "/tmp/vimo-helper.log";
  // The program the helper runs; none: the running executable.
  std::optional<std::filesystem::path> executable;
  // Who is at the console; none: the console's owner as the system reports it.
  std::function<std::optional<platform::ConsoleUser>()> console_user;
  std::chrono::steady_clock::duration connect = std::chrono::seconds(15);
  std::chrono::steady_clock::duration authenticate = std::chrono::seconds(15);
  // A helper told to close is killed this long after.
  std::chrono::steady_clock::duration close_kill_delay = std::chrono::seconds(5);
  // The longest a command waits for room in a helper's link (the session's bound).
  std::chrono::steady_clock::duration send_limit = std::chrono::seconds(5);
  std::chrono::steady_clock::duration diagnostics_period = std::chrono::seconds(2);
};

class RemoteDesktopState final : public SessionFeature {
 public:
  explicit RemoteDesktopState(std::shared_ptr<DesktopHelpers> helpers) : helpers_(std::move(helpers)) {}

  // Every running helper is told to close (within `helper_send_limit`), its process group killed
  // `helper_kill_delay` later whether it obeyed or not.
  Task<void> shutdown(const SessionTimings& timings) override;
  // A session's close, once written, releases its helper's link; the helper is given the close's
  // time to exit by itself before its group is killed.
  Task<void> on_sent(const AgentMessage& message) override;

  // Kills the helper's process group after the delay (detached), through the desktop helpers.
  void kill_helper_after(const boost::asio::any_io_executor& ex, std::shared_ptr<HelperProcessHandle> process,
                         std::chrono::steady_clock::duration delay);

  // The locks are taken in this order by whoever holds more than one: `pending_closes`,
  // `pending_ice_candidates`, `helper_links`, `starting`.
  Locked<std::unordered_map<std::string, HelperHandle>> helper_links;
  Locked<std::unordered_map<std::string, std::vector<PendingIceCandidate>>> pending_ice_candidates;
  Locked<std::unordered_map<std::string, RemoteDesktopCloseReason>> pending_closes;
  // The number of helper starts under way per session id. Closes and candidates are kept for a
  // session only while one is.
  Locked<std::unordered_map<std::string, std::size_t>> starting;
  HelperStartSettings helper_start;

 private:
  std::shared_ptr<DesktopHelpers> helpers_;
};

}  // namespace vimo
