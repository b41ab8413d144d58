// Two small tasks that watch the machine for the service: the desktop capabilities (every 10 s,
// per session) and, in ad-hoc support mode, the end user's request to end the support session
// (every 2 s, for the whole process, so that a request made between sessions is honoured).
#pragma once

#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include <boost/asio/thread_pool.hpp>

#include "src/admin/self_maintenance.h"
#include "src/base/runtime.h"
#include "src/net/agent_sender.h"
#include "src/remote_desktop/desktop_helpers.h"
#include "src/service/adhoc_banner_control.h"

namespace vimo {

inline constexpr std::chrono::seconds kCapabilityPollPeriod{10};
inline constexpr std::chrono::seconds kEndRequestPollPeriod{2};

// Probes the capabilities at once (the baseline) and then every period; sends
// `capabilities_update` when `permissions_granted`, `capture_available` or `display_count`
// changed. Runs until its session stops it.
Task<void> watch_macos_capabilities(AgentSender sender, std::string device_id, std::shared_ptr<DesktopHelpers> helpers,
                                    std::chrono::steady_clock::duration period = kCapabilityPollPeriod);

// The current session as the end-request watcher sees it; the run loop keeps the configured
// mode up to date and each session registers its sender and ad-hoc flag while it runs.
class EndRequestLink {
 public:
  void set_configured_adhoc(bool adhoc);
  void attach(AgentSender sender, std::shared_ptr<std::atomic<bool>> adhoc_mode);
  void detach();

  // False once the agent has been switched to persistent mode (by the running session's flag,
  // or between sessions by the configuration).
  bool still_adhoc() const;
  // The running session's sender, when a session runs.
  std::optional<AgentSender> sender() const;

  // Marks a watcher as running: false when one runs already. The watcher clears the mark when it
  // ends, so that the run loop can start another.
  bool claim_watcher();
  void watcher_ended();
  bool watcher_running() const;

 private:
  mutable std::mutex mutex_;
  bool configured_adhoc_ = true;
  std::optional<AgentSender> sender_;
  std::shared_ptr<std::atomic<bool>> adhoc_mode_;
  bool watcher_running_ = false;
};

struct EndRequestTimings {
  std::chrono::steady_clock::duration poll = kEndRequestPollPeriod;
  std::chrono::steady_clock::duration after_report = std::chrono::milliseconds(300);
  std::chrono::steady_clock::duration after_uninstall = std::chrono::milliseconds(500);
};

// Looks for the banner's end-request marker every poll period; when one written after the
// watcher started is found, reports `ad_hoc_self_uninstall`, uninstalls and ends the process
// with status 0. Ends by itself once the agent is no longer in ad-hoc mode. The caller has claimed
// the watcher mark of `link` (claim_watcher); the watcher clears it when it ends. The look at the
// marker and the uninstall run on the blocking pool.
Task<void> watch_adhoc_end_request(std::shared_ptr<EndRequestLink> link, std::string device_id,
                                   std::filesystem::path config_path, std::shared_ptr<AdhocBanner> banner,
                                   std::shared_ptr<SelfMaintenance> self, boost::asio::thread_pool& blocking,
                                   EndRequestTimings timings = {});

// In ad-hoc mode, records in the log that a remote session ended while the agent stays installed.
void log_adhoc_session_end(const std::atomic<bool>& adhoc_mode, std::string_view context);

}  // namespace vimo
