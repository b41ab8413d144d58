#include "src/remote_desktop/remote_desktop_sessions.h"

#include <algorithm>
#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>
#include <fmt/format.h>

#include "shared/records/text_form.h"
#include "src/base/async_sync.h"
#include "src/logging/logging.h"

namespace vimo {

namespace {

constexpr std::string_view kLogTarget = "vimo_agent::run";
constexpr std::uint32_t kSafeStartupWidth = 1280;
constexpr std::uint32_t kSafeStartupHeight = 720;

std::string_view codec_label(VideoCodec codec) {
  switch (codec) {
    case VideoCodec::H264Software:
      return "h264-sw";
    case VideoCodec::H264Hardware:
      return "h264-hw";
    case VideoCodec::H265Hardware:
      return "h265-hw";
    case VideoCodec::Vp9:
      return "vp9";
    case VideoCodec::Av1:
      return "av1";
  }
  return "h264-sw";
}

// Both sides go to the safe startup size when either is zero.
template <typename Request>
void apply_zero_size_rule(Request& request, std::string_view warning) {
  if (request.target_width != 0 && request.target_height != 0) return;
  VIMO_WARN(kLogTarget, warning, log::disp("session_id", request.session_id),
            log::dbg("target_width", request.target_width), log::dbg("target_height", request.target_height));
  request.target_width = kSafeStartupWidth;
  request.target_height = kSafeStartupHeight;
}

// The rules of each kind of request before its helper is launched.
void prepare(server::RemoteDesktopRequest&) {}

void prepare(server::RemoteDesktopRelayRequest& request) {
  apply_zero_size_rule(request, "remote desktop request had zero target size; using safe startup size");
}

void prepare(server::RemoteDesktopWebCodecsRequest& request) {
  VIMO_INFO(kLogTarget, "received RemoteDesktopWebCodecsRequest", log::disp("session_id", request.session_id),
            log::dbg("target_width", request.target_width), log::dbg("target_height", request.target_height),
            log::dbg("target_fps", request.target_fps), log::disp("codec", enum_text(request.codec.codec)));
  apply_zero_size_rule(request, "WebCodecs request had zero target size; using safe startup size");
  VIMO_DEBUG(kLogTarget, "WebCodecs session dispatch decision", log::disp("session_id", request.session_id),
             log::dbg("use_helper", true));
}

HelperTransport transport_of(const server::RemoteDesktopRequest&) { return HelperTransport::WebRtc; }
HelperTransport transport_of(const server::RemoteDesktopRelayRequest&) { return HelperTransport::Relay; }
HelperTransport transport_of(const server::RemoteDesktopWebCodecsRequest&) { return HelperTransport::WebCodecs; }

void log_start_failure(HelperTransport transport, const std::string& session_id, const AgentError& failure) {
  switch (transport) {
    case HelperTransport::WebCodecs:
      VIMO_ERROR(kLogTarget, "console-session WebCodecs helper failed to start", log::dbg("session_id", session_id),
                 log::error_field(failure));
      break;
    case HelperTransport::WebRtc:
      VIMO_ERROR(kLogTarget, "console-session helper failed to start", log::error_field(failure));
      break;
    case HelperTransport::Relay:
      VIMO_ERROR(kLogTarget, "console-session relay helper failed to start", log::error_field(failure));
      break;
  }
}

// What an unknown session's command of each kind says, and how a full link treats it. A kind
// that is not one of the session commands says nothing and waits.
struct CommandRule {
  Overflow overflow = Overflow::Wait;
  bool ignored = false;  // not handed on at all
};

CommandRule rule_of(const ServerMessage& command) {
  if (const auto* batch = std::get_if<server::RemoteDesktopInput>(&command)) {
    if (batch->events.empty()) return {.ignored = true};
    // Pointer moves are superseded by the next ones: a full link drops them rather than hold up
    // the session's other commands.
    const bool moves_only = std::all_of(batch->events.begin(), batch->events.end(), [](const InputEvent& e) {
      return std::holds_alternative<input::PointerMove>(e);
    });
    return {.overflow = moves_only ? Overflow::Drop : Overflow::Wait};
  }
  return {};
}

void log_before(const ServerMessage& command) {
  const auto* control = std::get_if<server::RemoteDesktopControl>(&command);
  if (control == nullptr || !control->codec) return;
  VIMO_INFO(
      kLogTarget,
      "remote desktop control requested a codec change; not yet supported mid-session, will apply on next connect",
      log::disp("session_id", control->session_id), log::disp("codec", codec_label(*control->codec)));
}

void log_unknown_session(const ServerMessage& command) {
  if (const auto* m = std::get_if<server::Input>(&command)) {
    VIMO_WARN_LIMITED(kLogTarget, "INPUT DROPPED \u2014 unknown session (checked helpers/sessions/relays)",
                      log::disp("session_id", m->session_id));
  } else if (const auto* m = std::get_if<server::RemoteDesktopInput>(&command)) {
    VIMO_WARN_LIMITED(kLogTarget, "REMOTE_DESKTOP_INPUT DROPPED \u2014 unknown session",
                      log::disp("session_id", m->session_id), log::dbg("count", m->events.size()));
  } else if (const auto* m = std::get_if<server::RemoteDesktopControl>(&command)) {
    VIMO_DEBUG(kLogTarget, "remote desktop control ignored: no active session", log::disp("session_id", m->session_id),
               log::disp("max_bitrate_kbps",
                         m->max_bitrate_kbps ? fmt::format("Some({})", *m->max_bitrate_kbps) : std::string("None")));
  } else if (const auto* m = std::get_if<server::RemoteDesktopSelectDisplay>(&command)) {
    VIMO_DEBUG(kLogTarget, "remote desktop select-display ignored: no active WebCodecs session",
               log::disp("session_id", m->session_id), log::dbg("display_id", m->display_id));
  } else if (const auto* m = std::get_if<server::GetRemoteClipboard>(&command)) {
    VIMO_DEBUG(kLogTarget, "clipboard request for unknown session; ignoring", log::disp("session_id", m->session_id));
  }
}

// The session a session command is for; none for any other kind.
const std::string* command_session(const ServerMessage& command) {
  return std::visit(
      [](const auto& m) -> const std::string* {
        using M = std::decay_t<decltype(m)>;
        if constexpr (std::is_same_v<M, server::Input> || std::is_same_v<M, server::RemoteDesktopInput> ||
                      std::is_same_v<M, server::RemoteDesktopControl> ||
                      std::is_same_v<M, server::RemoteDesktopSelectDisplay> ||
                      std::is_same_v<M, server::SetInputBlocked> || std::is_same_v<M, server::GetRemoteClipboard>) {
          return &m.session_id;
        } else {
          return nullptr;
        }
      },
      command);
}

}  // namespace

RemoteDesktopSessions::RemoteDesktopSessions(std::shared_ptr<HelperLauncher> launcher,
                                             std::shared_ptr<DesktopHelpers> desktop, RemoteDesktopSettings settings)
    : launcher_(std::move(launcher)), desktop_(std::move(desktop)), settings_(settings) {}

Task<void> RemoteDesktopSessions::start(RemoteDesktopScope scope, Request request) {
  const std::optional<std::string>& name = std::visit(
      [](auto& r) -> auto& { return r.operator_name; }, request);
  if (scope.keep_operator_names && name && scope.adhoc) {
    std::string session_id = std::visit([](auto& r) { return r.session_id; }, request);
    std::string kept = *name;
    co_await scope.adhoc->operator_named(std::move(session_id), std::move(kept));
  }
  HelperLaunch launch;
  std::visit(
      [&](auto& r) {
        prepare(r);
        launch.session_id = r.session_id;
        launch.transport = transport_of(r);
        r.operator_name.reset();
        r.linux_capture_backend = LinuxCaptureBackend::Auto;
        launch.first = std::move(r);
      },
      request);
  launch.device_id = std::move(scope.device_id);
  launch.sender = std::move(scope.sender);
  launch.adhoc_mode = std::move(scope.adhoc_mode);
  launch.blocking = scope.blocking;
  {
    // Marked before the task runs, so that the session's next commands are parked for it.
    std::lock_guard lock(mutex_);
    ++starting_[launch.session_id].count;
  }
  Task<void> body = run_start(std::move(launch));
  auto ex = co_await boost::asio::this_coro::executor;
  boost::asio::co_spawn(ex, std::move(body), boost::asio::detached);
}

Task<void> RemoteDesktopSessions::run_start(HelperLaunch launch) {
  // The task keeps the sessions' state for as long as it runs.
  std::shared_ptr<RemoteDesktopSessions> self = shared_from_this();
  const std::string session_id = launch.session_id;
  const HelperTransport transport = launch.transport;
  const std::string device_id = launch.device_id;
  AgentSender sender = launch.sender;
  boost::asio::thread_pool* blocking = launch.blocking;
  auto started = co_await launcher_->launch(std::move(launch));
  if (started.ok()) {
    if (transport == HelperTransport::WebCodecs) {
      VIMO_INFO(kLogTarget, "WebCodecs console-session helper started", log::dbg("session_id", session_id));
    }
    StartedLink link = std::move(started).value();
    co_await finish_start(session_id, std::move(link), blocking);
    co_return;
  }
  const AgentError& failure = started.error();
  log_start_failure(transport, session_id, failure);
  AgentMessage closed = agent::RemoteDesktopClosed{.device_id = device_id,
                                                   .session_id = session_id,
                                                   .reason = RemoteDesktopCloseReason::AgentClosed,
                                                   .detail = failure.chain_text(),
                                                   .envelope = Envelope::now()};
  auto sent = co_await sender.send(std::move(closed));
  (void)sent;
  std::lock_guard lock(mutex_);
  end_start(session_id);
}

// Registers the started helper for the session's commands, or, when a close came during the
// start, hands the helper that close instead; then replays the parked candidates.
Task<void> RemoteDesktopSessions::finish_start(std::string session_id, StartedLink started,
                                               boost::asio::thread_pool* blocking) {
  Helper helper{std::move(started.commands), std::shared_ptr<HelperProcessHandle>(std::move(started.process)),
                std::move(started.displaced)};
  std::optional<RemoteDesktopCloseReason> parked;
  std::vector<ParkedCandidate> candidates;
  std::optional<Helper> displaced;
  {
    std::lock_guard lock(mutex_);
    if (auto it = starting_.find(session_id); it != starting_.end()) {
      parked = std::exchange(it->second.close, std::nullopt);
      candidates = std::exchange(it->second.candidates, {});
    }
    // A session torn down meanwhile has nobody left to serve.
    if (shut_down_ && !parked) parked = RemoteDesktopCloseReason::AgentClosed;
    if (!parked) {
      auto [it, inserted] = helpers_.try_emplace(session_id, helper);
      if (!inserted) displaced = std::exchange(it->second, helper);
    }
  }
  // The start ends once its helper has what was parked for it (and the one it displaced is gone).
  struct EndStart {
    RemoteDesktopSessions& sessions;
    const std::string& session_id;
    ~EndStart() {
      std::lock_guard lock(sessions.mutex_);
      sessions.end_start(session_id);
    }
  } end{*this, session_id};
  auto ex = co_await boost::asio::this_coro::executor;
  if (parked) {
    VIMO_INFO(kLogTarget, "helper finished starting after close request; forwarding pending close",
              log::dbg("session_id", session_id), log::disp("reason", enum_text(*parked)));
    kill_later(ex, helper);
    ServerMessage close = server::RemoteDesktopClose{.session_id = session_id, .reason = *parked};
    (void)co_await send(helper, session_id, std::move(close), Overflow::Wait);
    co_return;
  }
  if (displaced) {
    // Its reader must not report the session closed: the session now lives in the new helper.
    if (displaced->displaced) displaced->displaced->store(true);
    std::shared_ptr<HelperProcessHandle> old = displaced->process;
    displaced.reset();
    // Gone before the new helper hears of the session.
    auto kill = [old] {
      if (old) old->kill_and_wait();
    };
    if (blocking != nullptr) {
      co_await spawn_blocking(*blocking, kill);
    } else if (old) {
      old->kill();
    }
  }
  if (!candidates.empty()) {
    VIMO_INFO(kLogTarget, "replaying ICE candidates buffered while helper was starting",
              log::dbg("session_id", session_id), log::dbg("count", candidates.size()));
    for (auto& c : candidates) {
      ServerMessage ice = server::RemoteDesktopIce{.session_id = session_id,
                                                   .candidate = std::move(c.candidate),
                                                   .sdp_mid = std::move(c.sdp_mid),
                                                   .sdp_m_line_index = c.sdp_m_line_index};
      (void)co_await send(helper, session_id, std::move(ice), Overflow::Wait);
    }
  }
}

void RemoteDesktopSessions::end_start(const std::string& session_id) {
  auto it = starting_.find(session_id);
  if (it == starting_.end()) return;
  if (--it->second.count == 0) starting_.erase(it);
}

Task<void> RemoteDesktopSessions::ice(server::RemoteDesktopIce candidate) {
  std::optional<Helper> helper;
  {
    // Looked up and parked under the lock the start's end registers the helper under: a
    // candidate is either parked before it or finds the helper.
    std::lock_guard lock(mutex_);
    if (auto it = helpers_.find(candidate.session_id); it != helpers_.end()) {
      helper = it->second;
    } else if (auto start = starting_.find(candidate.session_id); start != starting_.end()) {
      auto& parked = start->second.candidates;
      if (parked.size() >= kMaxPendingIceCandidates) {
        VIMO_WARN_LIMITED(kLogTarget, "dropping ICE candidate: buffer full for unregistered session",
                          log::disp("session_id", candidate.session_id));
      } else {
        parked.push_back({std::move(candidate.candidate), std::move(candidate.sdp_mid), candidate.sdp_m_line_index});
        VIMO_DEBUG(kLogTarget, "buffered ICE candidate for not-yet-registered session",
                   log::disp("session_id", candidate.session_id));
      }
      co_return;
    }
  }
  if (!helper) {
    VIMO_DEBUG(kLogTarget, "dropping ICE candidate: no helper session", log::disp("session_id", candidate.session_id));
    co_return;
  }
  const std::string session_id = candidate.session_id;
  ServerMessage forwarded = std::move(candidate);
  (void)co_await send(*helper, session_id, std::move(forwarded), Overflow::Wait);
}

Task<void> RemoteDesktopSessions::close(RemoteDesktopScope scope, server::RemoteDesktopClose close) {
  VIMO_INFO(kLogTarget, "server asked us to close remote desktop", log::disp("session_id", close.session_id),
            log::disp("reason", json::wire_name(close.reason)), log::dbg("force_uninstall", close.force_uninstall));
  const bool adhoc = scope.adhoc_mode && scope.adhoc_mode->load();
  if (adhoc) {
    if (scope.adhoc) {
      std::string session_id = close.session_id;
      co_await scope.adhoc->operator_closed(std::move(session_id));
    }
    if (close.force_uninstall) {
      VIMO_INFO(kLogTarget,
                "ignoring force_uninstall on operator close; ad-hoc agent stays installed until the end user ends the "
                "support session locally",
                log::disp("session_id", close.session_id));
    }
  }
  std::optional<Helper> helper;
  {
    // Released or parked under the lock the start's end registers the helper under: a close is
    // either parked before it or finds the helper.
    std::lock_guard lock(mutex_);
    helper = release(close.session_id);
    if (!helper) {
      if (auto start = starting_.find(close.session_id); start != starting_.end()) start->second.close = close.reason;
    }
  }
  if (!helper) co_return;
  // The kill comes first: a helper that has stopped reading its link goes all the same.
  auto ex = co_await boost::asio::this_coro::executor;
  kill_later(ex, *helper);
  const std::string session_id = close.session_id;
  ServerMessage forwarded = std::move(close);
  (void)co_await send(*helper, session_id, std::move(forwarded), Overflow::Wait);
  helper->link.reset();
  if (scope.adhoc) scope.adhoc->support_session_ended("operator closed helper remote desktop");
}

Task<void> RemoteDesktopSessions::close(server::RemoteFilesClose close) {
  std::optional<Helper> helper;
  {
    std::lock_guard lock(mutex_);
    helper = release(close.session_id);
  }
  if (!helper) co_return;
  // It is given time to finish what it is writing, then its process group goes; the kill comes
  // first, so that a helper that has stopped reading goes all the same.
  auto ex = co_await boost::asio::this_coro::executor;
  kill_later(ex, *helper);
  const std::string session_id = close.session_id;
  ServerMessage forwarded = server::RemoteFilesClose{.session_id = session_id};
  (void)co_await send(*helper, session_id, std::move(forwarded), Overflow::Wait);
}

Task<void> RemoteDesktopSessions::forward_command(ServerMessage command) {
  const std::string* session = command_session(command);
  if (session == nullptr) co_return;
  log_before(command);
  const CommandRule rule = rule_of(command);
  if (rule.ignored) co_return;
  std::optional<Helper> helper = find(*session);
  if (!helper) {
    log_unknown_session(command);
    co_return;
  }
  const std::string session_id = *session;
  (void)co_await send(*helper, session_id, std::move(command), rule.overflow);
}

Task<Forwarded> RemoteDesktopSessions::forward(std::string session_id, ServerMessage message, Overflow overflow) {
  std::optional<Helper> helper = find(session_id);
  if (!helper) co_return Forwarded::NoHelper;
  const bool queued = co_await send(*helper, session_id, std::move(message), overflow);
  co_return queued ? Forwarded::Queued : Forwarded::Dropped;
}

bool RemoteDesktopSessions::serves(const std::string& session_id) const {
  std::lock_guard lock(mutex_);
  return helpers_.contains(session_id);
}

bool RemoteDesktopSessions::starting(const std::string& session_id) const {
  std::lock_guard lock(mutex_);
  return starting_.contains(session_id);
}

Task<void> RemoteDesktopSessions::on_closed(std::string session_id) {
  std::optional<Helper> helper;
  {
    std::lock_guard lock(mutex_);
    helper = release(session_id);
  }
  if (!helper) co_return;
  auto ex = co_await boost::asio::this_coro::executor;
  kill_later(ex, *helper);
}

Task<void> RemoteDesktopSessions::on_sent(const AgentMessage& message) {
  const auto* closed = std::get_if<agent::RemoteDesktopClosed>(&message);
  if (closed == nullptr) co_return;
  std::string session_id = closed->session_id;
  co_await on_closed(std::move(session_id));
}

Task<void> RemoteDesktopSessions::shutdown(const SessionTimings& timings) {
  std::unordered_map<std::string, Helper> helpers;
  {
    std::lock_guard lock(mutex_);
    shut_down_ = true;
    helpers.swap(helpers_);
  }
  auto ex = co_await boost::asio::this_coro::executor;
  // The kill is scheduled first, so that a helper that never reads its link still goes.
  for (auto& [id, helper] : helpers) {
    desktop_->kill_helper_after(ex, helper.process, timings.helper_kill_delay);
    ServerMessage close = server::RemoteDesktopClose{
        .session_id = id, .reason = RemoteDesktopCloseReason::AgentClosed, .force_uninstall = false};
    const bool sent = co_await send_within(helper.link, std::move(close), timings.helper_send_limit);
    if (!sent && helper.link.is_open()) {
      VIMO_WARN(kLogTarget, "remote helper link stayed full; dropping its close", log::dbg("session_id", id));
    }
    helper.link.reset();
  }
}

std::optional<RemoteDesktopSessions::Helper> RemoteDesktopSessions::find(const std::string& session_id) const {
  std::lock_guard lock(mutex_);
  auto it = helpers_.find(session_id);
  if (it == helpers_.end()) return std::nullopt;
  return it->second;
}

std::optional<RemoteDesktopSessions::Helper> RemoteDesktopSessions::release(const std::string& session_id) {
  auto node = helpers_.extract(session_id);
  if (node.empty()) return std::nullopt;
  return std::move(node.mapped());
}

// Queues `message` on the helper's link as `overflow` says; a `Wait` command finds room within
// the session's bound or is dropped with a warning. True when queued.
Task<bool> RemoteDesktopSessions::send(Helper& helper, const std::string& session_id, ServerMessage message,
                                       Overflow overflow) {
  const std::string_view type = server_message_type(message);
  const bool stalled = helper.stalled->load();
  if (overflow == Overflow::Drop || stalled) {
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
  const bool sent = co_await send_within(helper.link, std::move(message), settings_.send_limit);
  if (!sent && helper.link.is_open()) {
    helper.stalled->store(true);
    VIMO_WARN_LIMITED(kLogTarget, "remote helper link stayed full; dropping command",
                      log::disp("session_id", session_id), log::disp("type", type));
  }
  co_return sent;
}

void RemoteDesktopSessions::kill_later(const boost::asio::any_io_executor& ex, const Helper& helper) {
  desktop_->kill_helper_after(ex, helper.process, settings_.close_kill_delay);
}

}  // namespace vimo
