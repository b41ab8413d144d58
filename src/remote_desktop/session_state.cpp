#include "src/remote_desktop/session_state.h"

#include <algorithm>
#include <limits>

namespace vimo {

namespace {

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

}  // namespace vimo
