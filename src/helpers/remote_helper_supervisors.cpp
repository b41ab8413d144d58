#include "src/helpers/remote_helper_supervisors.h"

#include <exception>
#include <optional>
#include <string_view>
#include <utility>

#include <boost/asio/cancellation_type.hpp>
#include <boost/asio/this_coro.hpp>
#include <fmt/format.h>

#include "src/helpers/helper_process.h"
#include "src/logging/crashlog.h"
#include "src/logging/logging.h"

namespace vimo::helpers {

namespace {

constexpr std::string_view kLogTarget = kRemoteHelperLogTarget;

struct Messages {
  std::string_view panicked;
  std::string_view failed;
  std::string_view ended;
};

Messages messages_of(HelperTransport transport) {
  switch (transport) {
    case HelperTransport::Relay:
      return {"helper relayed remote desktop session panicked", "helper relayed remote desktop session failed",
              "helper relayed remote desktop session ended"};
    case HelperTransport::WebCodecs:
      return {"helper WebCodecs remote desktop session panicked", "helper WebCodecs remote desktop session failed",
              "helper WebCodecs remote desktop session ended"};
    case HelperTransport::WebRtc:
      break;
  }
  return {"helper remote desktop session panicked", "helper remote desktop session failed",
          "helper remote desktop session ended"};
}

// Whether the supervisor was aborted: then neither a report nor the signal is its to send.
Task<bool> aborted() {
  auto state = co_await boost::asio::this_coro::cancellation_state;
  co_return state.cancelled() != boost::asio::cancellation_type::none;
}

Task<void> report_closed(SupervisedSession& s, std::optional<std::string> detail) {
  AgentMessage closed = agent::RemoteDesktopClosed{.device_id = s.device_id,
                                                   .session_id = s.session_id,
                                                   .reason = RemoteDesktopCloseReason::AgentClosed,
                                                   .detail = std::move(detail),
                                                   .envelope = Envelope::now()};
  auto sent = co_await s.outgoing.send(std::move(closed));
  (void)sent;  // a closed queue loses the report
}

// The one unit message; never waits (the helper keeps a sender, so the channel stays open, and a
// full channel already tells it a session has finished).
void signal_done(SupervisedSession& s) {
  auto sent = s.session_done.try_send(std::monostate{});
  (void)sent;
  s.session_done.reset();
}

}  // namespace

Task<void> helper_session_supervisor(HelperTransport transport, SupervisedSession s, Task<Status> session) {
  const Messages m = messages_of(transport);
  std::optional<Status> outcome;
  std::exception_ptr fault;
  try {
    outcome.emplace(co_await std::move(session));
  } catch (...) {
    fault = std::current_exception();
  }
  Task<bool> check = aborted();
  const bool was_aborted = co_await std::move(check);
  if (was_aborted) co_return;
  std::optional<std::string> detail;
  if (fault) {
    const std::string text = panic_payload_text(fault);
    VIMO_ERROR(kLogTarget, m.panicked, log::dbg("session_id", s.session_id), log::dbg("message", text));
    detail = fmt::format("session task panicked: {}", text);
  } else if (!outcome->ok()) {
    detail = outcome->error().chain_text();
    VIMO_WARN(kLogTarget, m.failed, log::dbg("session_id", s.session_id), log::dbg("error", *detail));
  }
  VIMO_INFO(
      kLogTarget, m.ended, log::dbg("session_id", s.session_id),
      detail ? log::disp("detail", fmt::format("Some({})", log::debug_quote(*detail))) : log::disp("detail", "None"));
  Task<void> report = report_closed(s, std::move(detail));
  co_await std::move(report);
  signal_done(s);
}

Task<void> helper_webrtc_session_supervisor(SupervisedSession s, Task<void> session) {
  std::exception_ptr fault;
  try {
    co_await std::move(session);
  } catch (...) {
    fault = std::current_exception();
  }
  Task<bool> check = aborted();
  const bool was_aborted = co_await std::move(check);
  if (was_aborted) co_return;
  if (fault) {
    const std::string text = panic_payload_text(fault);
    VIMO_ERROR(kLogTarget, "helper remote desktop session panicked", log::dbg("session_id", s.session_id),
               log::dbg("message", text));
    std::optional<std::string> detail = fmt::format("session task panicked: {}", text);
    Task<void> report = report_closed(s, std::move(detail));
    co_await std::move(report);
  } else {
    VIMO_INFO(kLogTarget, "helper remote desktop session ended", log::dbg("session_id", s.session_id));
  }
  signal_done(s);
}

}  // namespace vimo::helpers
