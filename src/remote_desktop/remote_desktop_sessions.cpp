#include "src/remote_desktop/remote_desktop_sessions.h"

#include <algorithm>
#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>

#include "shared/records/text_form.h"
#include "src/base/async_sync.h"
#include "src/logging/logging.h"
#include "src/logging/run_log_target.h"

VIMO_INSTANTIATE_QUEUE(vimo::ServerMessage);

namespace vimo {

namespace {

constexpr std::string_view kLogTarget = kRunLogTarget;
// Reports of one helper between its reader and the session's queue: the queue's own room is the
// buffer, so that the reader keeps the pace the server reads at.
constexpr std::size_t kRelayedReports = 2;

}  // namespace

RemoteDesktopSessions::RemoteDesktopSessions(std::shared_ptr<HelperLauncher> launcher,
                                             std::shared_ptr<DesktopHelpers> desktop, RemoteDesktopSettings settings)
    : launcher_(std::move(launcher)),
      desktop_(std::move(desktop)),
      settings_(settings),
      report_budgets_(std::make_shared<ReportBudgets>(settings.report_budget_bytes)) {
  auto [slots, taken] = make_queue<int>(std::max<std::size_t>(settings_.max_starts, 1));
  start_slots_ = std::move(slots);
  start_slots_taken_ = std::move(taken);
}

Task<RemoteDesktopSessions::StartSlot> RemoteDesktopSessions::take_start_slot() {
  auto queued = co_await start_slots_.send(0);
  (void)queued;  // the slots' receiving end lives as long as the sessions
  co_return StartSlot(&start_slots_taken_);
}

Task<void> RemoteDesktopSessions::start(RemoteDesktopScope scope, Request request) {
  const std::optional<std::string>& name = request_operator(request);
  if (scope.keep_operator_names && name && scope.adhoc) {
    std::string session_id = request_session(request);
    std::string kept = *name;
    co_await scope.adhoc->operator_named(std::move(session_id), std::move(kept));
  }
  HelperLaunch launch;
  prepare_launch(std::move(request), launch);
  launch.device_id = std::move(scope.device_id);
  launch.sender = std::move(scope.sender);
  launch.adhoc_mode = std::move(scope.adhoc_mode);
  launch.blocking = scope.blocking;
  launch.report_budgets = report_budgets_;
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
  StartSlot slot = co_await take_start_slot();
  std::optional<RemoteDesktopCloseReason> closed_early;
  bool shut_down = false;
  {
    std::lock_guard lock(mutex_);
    if (auto it = starting_.find(session_id); it != starting_.end()) closed_early = it->second.close;
    shut_down = shut_down_;
  }
  if (closed_early || shut_down) {
    // Nobody is left to serve: no helper is launched. The server hears of the close as a
    // helper would have told it.
    slot.release();
    if (closed_early) {
      VIMO_INFO(kLogTarget, "remote desktop closed before its helper was launched; not launching it",
                log::dbg("session_id", session_id), log::disp("reason", enum_text(*closed_early)));
      AgentMessage closed = agent::RemoteDesktopClosed{.device_id = device_id,
                                                       .session_id = session_id,
                                                       .reason = *closed_early,
                                                       .detail = std::nullopt,
                                                       .envelope = Envelope::now()};
      auto sent = co_await sender.send(std::move(closed));
      (void)sent;
    }
    std::lock_guard lock(mutex_);
    end_start(session_id);
    co_return;
  }
  if (transport == HelperTransport::WebCodecs) {
    VIMO_DEBUG(kLogTarget, "spawning WebCodecs console-session helper", log::dbg("session_id", session_id));
  }
  // The helper reports through a relay of its own, which stops at the session's close.
  auto closed = std::make_shared<std::atomic<bool>>(false);
  auto [reports, relayed] = make_queue<AgentMessage>(kRelayedReports);
  launch.sender = AgentSender(std::move(reports));
  auto ex = co_await boost::asio::this_coro::executor;
  boost::asio::co_spawn(ex, relay_reports(std::move(relayed), sender, closed), boost::asio::detached);
  auto started = co_await launcher_->launch(std::move(launch));
  slot.release();
  if (started.ok()) {
    if (transport == HelperTransport::WebCodecs) {
      VIMO_INFO(kLogTarget, "WebCodecs console-session helper started", log::dbg("session_id", session_id));
    }
    StartedLink link = std::move(started).value();
    co_await finish_start(session_id, std::move(link), blocking, std::move(closed));
    co_return;
  }
  const AgentError& failure = started.error();
  log_start_failure(transport, session_id, failure);
  AgentMessage report = agent::RemoteDesktopClosed{.device_id = device_id,
                                                   .session_id = session_id,
                                                   .reason = RemoteDesktopCloseReason::AgentClosed,
                                                   .detail = failure.chain_text(),
                                                   .envelope = Envelope::now()};
  auto sent = co_await sender.send(std::move(report));
  (void)sent;
  std::lock_guard lock(mutex_);
  end_start(session_id);
}

Task<void> RemoteDesktopSessions::relay_reports(QueueReceiver<AgentMessage> reports, AgentSender out,
                                                std::shared_ptr<std::atomic<bool>> closed) {
  while (std::optional<AgentMessage> report = co_await reports.receive()) {
    // Read on, so that the helper's reader never waits on a session that has ended.
    if (closed->load()) continue;
    if (std::holds_alternative<agent::RemoteDesktopClosed>(*report)) closed->store(true);
    auto sent = co_await out.send(std::move(*report));
    // The server session has gone: the helper's reader stops at its next report.
    if (!sent.ok()) co_return;
  }
}

// Registers the started helper for the session's commands, or, when a close came during the
// start, hands the helper that close instead; then replays the parked candidates.
Task<void> RemoteDesktopSessions::finish_start(std::string session_id, StartedLink started,
                                               boost::asio::thread_pool* blocking,
                                               std::shared_ptr<std::atomic<bool>> closed) {
  Helper helper{std::move(started.commands), std::shared_ptr<HelperProcessHandle>(std::move(started.process)),
                std::move(started.displaced)};
  helper.closed = std::move(closed);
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
      if (!candidates.empty()) {
        if (auto start = starting_.find(session_id); start != starting_.end()) start->second.replaying = true;
      }
    }
  }
  // The start ends once its helper has what was parked for it (and the one it displaced is gone).
  struct EndStart {
    RemoteDesktopSessions& sessions;
    const std::string& session_id;
    bool ended = false;
    ~EndStart() {
      if (ended) return;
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
  }
  // Candidates that come during the replay are parked behind it and replayed after it, until none
  // is left; the start ends under the same lock, so none is left behind either.
  while (!candidates.empty()) {
    for (auto& c : candidates) {
      ServerMessage ice = server::RemoteDesktopIce{.session_id = session_id,
                                                   .candidate = std::move(c.candidate),
                                                   .sdp_mid = std::move(c.sdp_mid),
                                                   .sdp_m_line_index = c.sdp_m_line_index};
      (void)co_await send(helper, session_id, std::move(ice), Overflow::Wait);
    }
    candidates.clear();
    std::lock_guard lock(mutex_);
    auto it = starting_.find(session_id);
    if (it != starting_.end() && !it->second.candidates.empty()) {
      candidates = std::exchange(it->second.candidates, {});
      continue;
    }
    if (it != starting_.end()) it->second.replaying = false;
    end_start(session_id);
    end.ended = true;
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
    const auto start = starting_.find(candidate.session_id);
    const bool replaying = start != starting_.end() && start->second.replaying;
    if (auto it = helpers_.find(candidate.session_id); it != helpers_.end() && !replaying) {
      helper = it->second;
    } else if (start != starting_.end()) {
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
  std::optional<SessionCommand> rule = session_command(command);
  if (!rule) co_return;
  std::optional<Helper> helper = find(rule->session_id);
  if (!helper) {
    if (const auto* select = std::get_if<server::RemoteDesktopSelectDisplay>(&command)) {
      log_display_lookup(*select,
                         settings_.display_rect != nullptr ? settings_.display_rect(select->display_id) : std::nullopt);
    }
    log_unknown_session(command);
    co_return;
  }
  (void)co_await send(*helper, rule->session_id, std::move(command), rule->overflow);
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
  helper->closed->store(true);
  auto ex = co_await boost::asio::this_coro::executor;
  kill_later(ex, *helper);
}

Task<void> RemoteDesktopSessions::on_sent(const AgentMessage& message) {
  report_budgets_->on_sent(message);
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
  report_budgets_->close_all();
  auto ex = co_await boost::asio::this_coro::executor;
  // The kill is scheduled first, so that a helper that never reads its link still goes; the closes
  // wait side by side, so that stuck helpers cost the teardown one bound, not one each.
  std::vector<TaskHandle> closing;
  closing.reserve(helpers.size());
  for (auto& [id, helper] : helpers) {
    desktop_->kill_helper_after(ex, helper.process, timings.helper_kill_delay);
    Task<void> close = close_at_shutdown(id, std::move(helper), timings.helper_send_limit);
    closing.push_back(TaskHandle::spawn(ex, std::move(close)));
  }
  for (auto& task : closing) co_await task.wait();
}

Task<void> RemoteDesktopSessions::close_at_shutdown(std::string session_id, Helper helper,
                                                    std::chrono::steady_clock::duration limit) {
  ServerMessage close = server::RemoteDesktopClose{
      .session_id = session_id, .reason = RemoteDesktopCloseReason::AgentClosed, .force_uninstall = false};
  const bool sent = co_await send_within(helper.link, std::move(close), limit);
  if (!sent && helper.link.is_open()) {
    VIMO_WARN(kLogTarget, "remote helper link stayed full; dropping its close", log::dbg("session_id", session_id));
  }
  helper.link.reset();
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
