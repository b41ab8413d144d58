// The one writer of the server's WebSocket once a session runs: drains the outgoing queue, one
// text frame per message, sends an empty ping every 30 s, and keeps the features and the ad-hoc
// banner in step with what leaves.
#pragma once

#include <chrono>
#include <memory>

#include "src/base/runtime.h"
#include "src/base/session_feature.h"
#include "src/net/agent_sender.h"
#include "src/net/server_connection.h"
#include "src/service/adhoc_state.h"

namespace vimo {

inline constexpr std::chrono::seconds kPingInterval{30};

struct ForwarderInputs {
  std::shared_ptr<ServerConnection> sink;
  AgentReceiver queue;
  // The session's features, each told of every message written.
  SessionFeatures features;
  // In ad-hoc mode, the banner shows the operator of a session once the session is visible.
  std::shared_ptr<AdhocState> adhoc;
  std::chrono::steady_clock::duration ping_interval = kPingInterval;
};

// Runs on the connection's strand until the queue closes or a write fails.
Task<void> websocket_forwarder(ForwarderInputs inputs);

}  // namespace vimo
