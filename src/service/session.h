// One session with the management server: connect, greet (hello, inventory, os_users,
// patch_scan), run the forwarder, the watchers, the report timers and the liveness watchdog while
// handing every frame to the dispatcher, and tear down in a fixed order.
#pragma once

#include <boost/asio/thread_pool.hpp>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include "src/base/error.h"
#include "src/base/runtime.h"
#include "src/net/server_connection.h"
#include "src/net/agent_sender.h"
#include "src/config/config.h"
#include "src/config/config_file.h"
#include "src/service/session_registries.h"
#include "src/service/session_services.h"
#include "src/service/session_watchers.h"
#include "src/base/version.h"

namespace vimo {

inline constexpr std::uint32_t kNetworkDiscoveryProtocolVersion = 1;

// Every timing of a session. Counts are in units of `second`, which tests shorten.
struct SessionTimings {
  std::chrono::steady_clock::duration second = std::chrono::seconds(1);
  std::uint64_t connect_timeout_secs = 30;
  std::uint64_t watchdog_secs = 90;
  std::uint64_t ping_secs = 30;
  std::uint64_t capability_poll_secs = 10;
  std::chrono::steady_clock::duration forwarder_grace = std::chrono::milliseconds(250);
  std::chrono::steady_clock::duration discovery_grace = std::chrono::seconds(2);
  std::chrono::steady_clock::duration helper_kill_delay = std::chrono::seconds(5);
  // How long the teardown waits for room in a helper's link queue.
  std::chrono::steady_clock::duration helper_send_limit = kQueueRoomLimit;

  // The documented timings with one second shortened to `unit` (and the fixed grace periods
  // scaled alike).
  static SessionTimings scaled(std::chrono::steady_clock::duration unit);
};

// What a session runs with besides its configuration.
struct SessionEnv {
  std::shared_ptr<SessionServices> services = default_session_services();
  SessionTimings timings;
  // The pool the collectors run on; inline when null.
  boost::asio::thread_pool* blocking = nullptr;
  // Where the configuration's storage finds the keychain (the commands that rewrite agent.toml).
  ConfigStorageOptions storage;
  // TLS settings for every attempt; the trust module's when unset.
  std::function<Result<std::optional<TlsClientConfig>>()> tls_config;
  // The process-wide end-request watcher's view of the session, in ad-hoc mode.
  std::shared_ptr<EndRequestLink> end_request;
  // Tests: called once the session runs, with its shared state.
  std::function<void(SessionRegistries&, AgentSender&)> on_running;
};

// Success when the server ended the stream or the outgoing queue was found closed; otherwise
// the error (a rejection carries `ServerRejected`).
Task<Status> run_server_session(std::string server_url, std::filesystem::path config_path, const AgentConfig& config,
                                SessionEnv& env);

}  // namespace vimo
