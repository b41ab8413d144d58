// One session with the management server: connect, greet (hello, inventory, os_users,
// patch_scan), run the forwarder, the watchers, the report timers and the liveness watchdog while
// handing every frame to the dispatcher, and tear down in a fixed order.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include <boost/asio/thread_pool.hpp>

#include "src/admin/self_maintenance.h"
#include "src/base/error.h"
#include "src/base/runtime.h"
#include "src/base/session_feature.h"
#include "src/base/session_timings.h"
#include "src/config/config.h"
#include "src/config/config_file.h"
#include "src/helpers/helper_link_start.h"
#include "src/helpers/macos_helper.h"
#include "src/net/agent_sender.h"
#include "src/net/server_connection.h"
#include "src/remote_desktop/desktop_helpers.h"
#include "src/remote_desktop/helper_launcher.h"
#include "src/service/adhoc_banner_control.h"
#include "src/service/inventory_source.h"
#include "src/service/server_rejected.h"
#include "src/service/session_watchers.h"

namespace vimo {

inline constexpr std::uint32_t kNetworkDiscoveryProtocolVersion = 1;

// What a session runs with besides its configuration. Each of the five services is this build's
// own unless a test puts a fake in its place.
struct SessionEnv {
  explicit SessionEnv(boost::asio::thread_pool& blocking_pool)
      : desktop(macos_helper::macos_desktop_helpers(blocking_pool)), blocking(blocking_pool) {}

  std::shared_ptr<InventorySource> inventory = default_inventory_source();
  std::shared_ptr<DesktopHelpers> desktop;
  // How the session's remote-desktop requests start their remote helpers.
  std::shared_ptr<HelperLauncher> helper_launcher = helpers::loopback_helper_launcher();
  std::shared_ptr<AdhocBanner> banner = default_adhoc_banner();
  std::shared_ptr<SelfMaintenance> self = default_self_maintenance();
  SessionTimings timings;
  // The pool the collectors and the commands' blocking work run on.
  boost::asio::thread_pool& blocking;
  // Where the configuration's storage finds the keychain (the commands that rewrite agent.toml).
  ConfigStorageOptions storage;
  // TLS settings for every attempt; the trust module's when unset.
  std::function<Result<std::optional<TlsClientConfig>>()> tls_config;
  // The process-wide end-request watcher's view of the session, in ad-hoc mode.
  std::shared_ptr<EndRequestLink> end_request;
  // Tests: called once the session runs, with its features and its sender.
  std::function<void(SessionFeatures&, AgentSender&)> on_running;
};

// Success when the server ended the stream or the outgoing queue was found closed; otherwise
// the error (a rejection carries `ServerRejected`).
Task<Status> run_server_session(std::string server_url, std::filesystem::path config_path, const AgentConfig& config,
                                SessionEnv& env);

}  // namespace vimo
