#include "src/service/session_watchers.h"

#include <utility>

#include "src/base/async_sync.h"
#include "src/logging/logging.h"
#include "src/logging/run_log_target.h"

namespace vimo {

namespace {

bool same_compared_members(const RemoteDesktopCapabilities& a, const RemoteDesktopCapabilities& b) {
  return a.permissions_granted == b.permissions_granted && a.capture_available == b.capture_available &&
         a.display_count == b.display_count;
}
}  // namespace

Task<void> watch_macos_capabilities(AgentSender sender, std::string device_id, std::shared_ptr<DesktopHelpers> helpers,
                                    std::chrono::steady_clock::duration period) {
  RemoteDesktopCapabilities baseline = co_await helpers->probe_macos_helper_capabilities();
  VIMO_DEBUG(kRunLogTarget, "macOS capabilities baseline probed",
             log::dbg("permissions_granted", baseline.permissions_granted),
             log::dbg("capture_available", baseline.capture_available),
             log::dbg("display_count", baseline.display_count));
  while (true) {
    co_await sleep_for(period);
    RemoteDesktopCapabilities now = co_await helpers->probe_macos_helper_capabilities();
    if (same_compared_members(now, baseline)) continue;
    VIMO_INFO(kRunLogTarget, "macOS capabilities changed — sending CapabilitiesUpdate",
              log::dbg("was_granted", now.permissions_granted), log::dbg("capture_available", now.capture_available),
              log::dbg("display_count", now.display_count));
    AgentMessage update =
        agent::CapabilitiesUpdate{.device_id = device_id, .capabilities = now, .envelope = Envelope::now()};
    (void)co_await sender.send(std::move(update));
    baseline = std::move(now);
  }
}

void EndRequestLink::set_configured_adhoc(bool adhoc) {
  std::lock_guard lock(mutex_);
  configured_adhoc_ = adhoc;
}

void EndRequestLink::attach(AgentSender sender, std::shared_ptr<std::atomic<bool>> adhoc_mode) {
  std::lock_guard lock(mutex_);
  sender_ = std::move(sender);
  adhoc_mode_ = std::move(adhoc_mode);
}

void EndRequestLink::detach() {
  std::optional<AgentSender> released;
  std::lock_guard lock(mutex_);
  released = std::move(sender_);
  sender_.reset();
  adhoc_mode_.reset();
}

bool EndRequestLink::still_adhoc() const {
  std::lock_guard lock(mutex_);
  if (adhoc_mode_) return adhoc_mode_->load(std::memory_order_relaxed);
  return configured_adhoc_;
}

std::optional<AgentSender> EndRequestLink::sender() const {
  std::lock_guard lock(mutex_);
  return sender_;
}

bool EndRequestLink::claim_watcher() {
  std::lock_guard lock(mutex_);
  return !std::exchange(watcher_running_, true);
}

void EndRequestLink::watcher_ended() {
  std::lock_guard lock(mutex_);
  watcher_running_ = false;
}

bool EndRequestLink::watcher_running() const {
  std::lock_guard lock(mutex_);
  return watcher_running_;
}

namespace {
// Clears the watcher mark however the watcher ends.
struct WatcherMark {
  std::shared_ptr<EndRequestLink> link;
  ~WatcherMark() { link->watcher_ended(); }
};
}  // namespace

Task<void> watch_adhoc_end_request(std::shared_ptr<EndRequestLink> link, std::string device_id,
                                   std::filesystem::path config_path, std::shared_ptr<AdhocBanner> banner,
                                   std::shared_ptr<SelfMaintenance> self, boost::asio::thread_pool& blocking,
                                   EndRequestTimings timings) {
  WatcherMark mark{link};
  const auto started_at = std::chrono::system_clock::now();
  // The marker is a file of the banner's; reading and removing it is file work.
  auto take_request = [&] { return banner->take_adhoc_end_request(started_at); };
  while (true) {
    co_await sleep_for(timings.poll);
    if (!link->still_adhoc()) co_return;
    if (co_await spawn_blocking(blocking, take_request)) break;
  }
  VIMO_INFO(kRunLogTarget, "end user requested ad-hoc session end via installer banner; self-uninstalling");
  if (auto sender = link->sender()) {
    AgentMessage report =
        agent::AdHocSelfUninstall{.device_id = device_id, .reason = "end_user_requested", .envelope = Envelope::now()};
    (void)co_await sender->send(std::move(report));
  }
  co_await sleep_for(timings.after_report);
  // The uninstall runs system tools and removes files.
  auto uninstall = [&] { return self->run_uninstall(true, config_path, device_id); };
  if (Status removed = co_await spawn_blocking(blocking, uninstall); !removed.ok()) {
    // The process ends all the same; what is left installed needs a person's attention.
    VIMO_ERROR(kRunLogTarget, "ad-hoc self-uninstall failed", log::error_field(removed.error()));
  }
  co_await sleep_for(timings.after_uninstall);
  self->exit_process(0);
}

void log_adhoc_session_end(const std::atomic<bool>& adhoc_mode, std::string_view context) {
  if (!adhoc_mode.load(std::memory_order_relaxed)) return;
  VIMO_INFO(kRunLogTarget,
            "ad-hoc support session ended; agent stays installed until the end user ends the support session from "
            "the banner",
            log::dbg("context", context));
}

}  // namespace vimo
