// The dispatcher of server frames: turns one frame into a command and carries it out, or starts
// the task that does. The session calls it for every frame and waits for it.
#pragma once

#include <boost/asio/thread_pool.hpp>

#include <cstddef>
#include <filesystem>
#include <string>

#include "shared/messages/server_message.h"
#include "src/net/agent_sender.h"
#include "src/config/config.h"
#include "src/config/config_file.h"
#include "src/base/error.h"
#include "src/service/report_timers.h"
#include "src/base/runtime.h"
#include "src/net/server_connection.h"
#include "src/service/session_registries.h"
#include "src/service/session_services.h"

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
  // Where work that blocks (the configuration file) runs while the dispatcher waits; inline
  // when null.
  boost::asio::thread_pool* blocking = nullptr;
  // The configuration storage's settings; the defaults when null.
  const ConfigStorageOptions* storage = nullptr;
};

// Success, or one of two errors: the parse error of a text frame (context "parsing server
// message ({} bytes)"), or the server's rejection (an error carrying `ServerRejected`).
Task<Status> handle_server_message(ServerFrame frame, DispatchContext& context);

// At most this many bytes of an operator command's payload go into the log.
inline constexpr std::size_t kLoggedPayloadLimit = 512;

// The compact JSON text of a payload, cut to `kLoggedPayloadLimit` bytes at a character boundary
// and then marked with "..." when it is longer.
std::string logged_payload_text(const json::JsonValue& payload);

// The line of an operator command this build does nothing with: "received command (no-op)" with
// its id, kind and (cut) payload.
void log_noop_command(const server::Command& command);

}  // namespace vimo
