#include "src/remote_desktop/session_state.h"

#include <signal.h>
#include <sys/wait.h>

#include <algorithm>
#include <cerrno>
#include <limits>
#include <system_error>
#include <thread>
#include <utility>

#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>

#include "src/logging/logging.h"
#include "src/remote_desktop/desktop_helpers.h"

namespace vimo {

namespace {

constexpr std::string_view kLogTarget = "vimo_agent::run";

struct StateTexts {
  std::string_view code;
  std::string_view severity;
  std::string_view entering;
  std::string_view lasting;  // empty: never repeated
};

constexpr StateTexts kStateTexts[] = {
    {"session.interactive", "info", "Remote desktop is active", ""},
    {"session.locked", "warning", "Remote workstation is locked", "Remote workstation is still locked"},
    {"session.secure_desktop", "warning", "Remote workstation is showing a UAC / secure desktop prompt",
     "Remote workstation is still showing a UAC / secure desktop prompt"},
    {"session.no_user", "warning", "No interactive user is signed in on the remote workstation",
     "Still no interactive user is signed in on the remote workstation"},
};

const StateTexts& texts_of(DesktopSessionState state) { return kStateTexts[static_cast<std::size_t>(state) % 4]; }

}  // namespace

SessionNotice entering_notice(DesktopSessionState state) {
  const StateTexts& t = texts_of(state);
  return {t.code, t.severity, std::string(t.entering)};
}

std::optional<SessionNotice> lasting_notice(DesktopSessionState state) {
  const StateTexts& t = texts_of(state);
  if (t.lasting.empty()) return std::nullopt;
  return SessionNotice{t.code, "warning", std::string(t.lasting)};
}

SessionStateTracker new_session_state_tracker(std::uint32_t poll_secs, std::uint32_t repeat_secs) {
  SessionStateTracker tracker;
  tracker.threshold = poll_secs == 0 ? 5 : std::max<std::uint32_t>(repeat_secs / poll_secs, 1);
  return tracker;
}

std::optional<SessionNotice> record_session_state(SessionStateTracker& tracker, DesktopSessionState state) {
  tracker.shared->store(state);
  if (state != tracker.last_state) {
    tracker.last_state = state;
    tracker.repeat_count = 0;
    return entering_notice(state);
  }
  if (state == DesktopSessionState::Interactive) return std::nullopt;
  if (tracker.repeat_count < std::numeric_limits<std::uint32_t>::max()) ++tracker.repeat_count;
  if (tracker.repeat_count < tracker.threshold) return std::nullopt;
  tracker.repeat_count = 0;
  return lasting_notice(state);
}

SessionNotice display_switch_failed_notice(const AgentError& failure) {
  return {kDisplaySwitchFailedCode, "warning", "Could not switch to the selected monitor: " + failure.chain_text()};
}

SessionNotice capture_dark_frames_notice() {
  return {kCaptureDarkFramesCode, "warning",
          "The remote capture is producing sustained black frames. The endpoint may be locked, on the secure "
          "desktop/UAC prompt, blanked, or the capture backend may not be attached to the active desktop."};
}

SessionNotice capture_frames_recovered_notice() {
  return {kCaptureFramesRecoveredCode, "info",
          "Remote capture recovered and is producing visible frame content again."};
}

agent::RemoteDesktopDiagnostic diagnostic_report(std::string device_id, std::string session_id,
                                                 const SessionNotice& notice) {
  return agent::RemoteDesktopDiagnostic{.device_id = std::move(device_id),
                                        .session_id = std::move(session_id),
                                        .code = std::string(notice.code),
                                        .severity = std::string(notice.severity),
                                        .message = notice.message,
                                        .envelope = Envelope::now()};
}

void DisplaySwitch::select(std::uint32_t display_id, Clock::time_point now) {
  pending_ = Pending{.display_id = display_id, .deadline = now + timings_.window, .next_attempt = now};
}

std::optional<std::uint32_t> DisplaySwitch::due(Clock::time_point now) const {
  if (!pending_ || now < pending_->next_attempt) return std::nullopt;
  return pending_->display_id;
}

DisplaySwitch::AfterFailure DisplaySwitch::failed(Clock::time_point now) {
  if (!pending_) return AfterFailure::Retry;  // no switch to give up
  if (now >= pending_->deadline) {
    pending_.reset();
    return AfterFailure::GiveUp;
  }
  pending_->next_attempt = now + timings_.retry;
  return AfterFailure::Retry;
}

namespace {

void reap(int leader) {
  int status = 0;
  while (::waitpid(leader, &status, 0) < 0 && errno == EINTR) {
  }
}

// Reaps a leader that has just been sent SIGKILL without waiting on the calling thread: here when
// it has already gone, otherwise on a thread of its own, whose wait ends as soon as the system
// has taken the process down.
void reap_off_thread(int leader) {
  int status = 0;
  pid_t reaped = 0;
  do {
    reaped = ::waitpid(leader, &status, WNOHANG);
  } while (reaped < 0 && errno == EINTR);
  if (reaped != 0) return;  // reaped now, or not ours to reap
  try {
    std::thread([leader] { reap(leader); }).detach();
  } catch (const std::system_error&) {
    reap(leader);  // no thread to be had: the killed leader is waited for here
  }
}

}  // namespace

HelperProcessHandle::~HelperProcessHandle() {
  const int leader = signal_group();
  if (leader > 0) reap_off_thread(leader);
}

void HelperProcessHandle::kill_and_wait() {
  const int leader = signal_group();
  if (leader > 0) reap(leader);
}

void HelperProcessHandle::reap_on(boost::asio::thread_pool& pool) {
  std::lock_guard lock(mutex_);
  reaper_ = &pool;
}

int HelperProcessHandle::signal_group() {
  std::lock_guard lock(mutex_);
  const int leader = std::exchange(leader_, 0);
  if (leader > 0) (void)::kill(-leader, SIGKILL);
  return leader;
}

void HelperProcessHandle::kill() {
  boost::asio::thread_pool* pool = nullptr;
  {
    std::lock_guard lock(mutex_);
    pool = reaper_;
  }
  const int leader = signal_group();
  if (leader <= 0) return;
  if (pool == nullptr) {
    reap_off_thread(leader);
    return;
  }
  boost::asio::post(*pool, [leader] { reap(leader); });
}

Task<bool> forward_to_helper(HelperHandle& helper, std::string_view session_id, ServerMessage message,
                             Overflow overflow, std::chrono::steady_clock::duration limit) {
  const bool stalled = helper.stalled && helper.stalled->load();
  if (overflow == Overflow::Drop || stalled) {
    const std::string_view type = server_message_type(message);
    if (helper.link.try_send(std::move(message)).ok()) {
      if (stalled) helper.stalled->store(false);
      co_return true;
    }
    if (overflow == Overflow::Wait && helper.link.is_open()) {
      VIMO_WARN_LIMITED(kLogTarget, "remote helper link stayed full; dropping command",
                        log::disp("session_id", session_id), log::disp("type", type));
    }
    co_return false;
  }
  const std::string_view type = server_message_type(message);
  const bool sent = co_await send_within(helper.link, std::move(message), limit);
  if (!sent && helper.link.is_open()) {
    if (helper.stalled) helper.stalled->store(true);
    VIMO_WARN_LIMITED(kLogTarget, "remote helper link stayed full; dropping command",
                      log::disp("session_id", session_id), log::disp("type", type));
  }
  co_return sent;
}

bool HelperProcessHandle::owns_process() const {
  std::lock_guard lock(mutex_);
  return leader_ > 0;
}

void RemoteDesktopState::kill_helper_after(const boost::asio::any_io_executor& ex,
                                           std::shared_ptr<HelperProcessHandle> process,
                                           std::chrono::steady_clock::duration delay) {
  helpers_->kill_helper_after(ex, std::move(process), delay);
}

Task<void> RemoteDesktopState::on_sent(const AgentMessage& message) {
  const auto* closed = std::get_if<agent::RemoteDesktopClosed>(&message);
  if (closed == nullptr) co_return;
  std::optional<HelperHandle> released;
  {
    auto links = co_await helper_links.lock();
    auto it = links->find(closed->session_id);
    if (it != links->end()) {
      released = std::move(it->second);
      links->erase(it);
    }
  }
  if (!released) co_return;
  auto ex = co_await boost::asio::this_coro::executor;
  helpers_->kill_helper_after(ex, released->process, helper_start.close_kill_delay);
}

Task<void> RemoteDesktopState::shutdown(const SessionTimings& timings) {
  auto ex = co_await boost::asio::this_coro::executor;
  auto helpers = co_await take_all(helper_links);
  // The kill is scheduled first, so that a helper that never reads its link still goes.
  for (auto& [id, helper] : helpers) {
    helpers_->kill_helper_after(ex, helper.process, timings.helper_kill_delay);
    ServerMessage close = server::RemoteDesktopClose{
        .session_id = id, .reason = RemoteDesktopCloseReason::AgentClosed, .force_uninstall = false};
    const bool sent = co_await send_within(helper.link, std::move(close), timings.helper_send_limit);
    if (!sent && helper.link.is_open()) {
      VIMO_WARN(kLogTarget, "remote helper link stayed full; dropping its close", log::dbg("session_id", id));
    }
    helper.link.reset();
  }
}

}  // namespace vimo
