// The one writer of the server's WebSocket once a session runs: drains the outgoing queue, one
// text frame per message, sends an empty ping every 30 s, and keeps the helper-link and ad-hoc
// banner bookkeeping in step with what leaves.
#pragma once

#include <atomic>
#include <chrono>
#include <memory>

#include "src/net/agent_sender.h"
#include "src/base/runtime.h"
#include "src/net/server_connection.h"
#include "src/service/session_registries.h"
#include "src/service/session_services.h"

namespace vimo {

inline constexpr std::chrono::seconds kPingInterval{30};

struct ForwarderInputs {
  std::shared_ptr<ServerConnection> sink;
  AgentReceiver queue;
  SharedMap<HelperHandle> helper_links;
  std::shared_ptr<std::atomic<bool>> adhoc_mode;
  SharedMap<std::optional<std::string>> adhoc_operator_names;
  std::shared_ptr<SessionServices> services;
  std::chrono::steady_clock::duration ping_interval = kPingInterval;
};

// Runs on the connection's strand until the queue closes or a write fails.
Task<void> websocket_forwarder(ForwarderInputs inputs);

}  // namespace vimo
