// The dispatcher of server frames: turns one frame into a command and carries it out, or starts
// the task that does. The session calls it for every frame and waits for it.
#pragma once

#include <filesystem>
#include <string>

#include "src/agent_sender.h"
#include "src/error.h"
#include "src/report_timers.h"
#include "src/runtime.h"
#include "src/server_connection.h"
#include "src/config.h"
#include "src/session_registries.h"
#include "src/session_services.h"

namespace vimo {

// What one call may use; all borrowed from the session.
struct DispatchContext {
  const AgentConfig& config;
  const std::string& server_url;
  const std::filesystem::path& config_path;
  SessionRegistries& registries;
  AgentSender& sender;
  HeartbeatTimer& heartbeat;
  SessionServices& services;
};

// Success, or one of two errors: the parse error of a text frame (context "parsing server
// message ({} bytes)"), or the server's rejection (an error carrying `ServerRejected`).
Task<Status> handle_server_message(ServerFrame frame, DispatchContext& context);

}  // namespace vimo
