// What the server's commands may use of their session. The session builds it once, after its
// features are registered, and lends it to the dispatcher for every frame; each handler takes
// only the pieces it needs.
#pragma once

#include <atomic>

#include <boost/asio/thread_pool.hpp>

#include "src/admin/maintenance_commands.h"
#include "src/admin/self_maintenance.h"
#include "src/base/session_feature.h"
#include "src/config/config_file.h"
#include "src/net/agent_sender.h"
#include "src/service/inventory_source.h"
#include "src/service/report_timers.h"

namespace vimo {

struct CommandContext {
  SessionOrigin origin;
  // The configuration storage's settings (where the keychain is), for the commands that rewrite
  // the configuration file.
  const ConfigStorageOptions& storage;
  AgentSender& sender;
  HeartbeatTimer& heartbeat;
  // Cleared for good when the server upgrades the agent to persistent support.
  std::atomic<bool>& adhoc_mode;
  // The session's features, where a command finds its feature's state.
  SessionFeatures& features;
  SelfMaintenance& self;
  // Where work that blocks runs while the dispatcher waits.
  boost::asio::thread_pool& blocking;
  // The collectors the operator's commands ask for (telemetry, the patch scan); the default
  // source when unset.
  std::shared_ptr<InventorySource> inventory = nullptr;
};

}  // namespace vimo
