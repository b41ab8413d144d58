// The system explorer: the process list (and the service list, empty on macOS) and the stop and
// force-kill of a process the agent has just seen in its process table. Service actions are
// checked and then refused: the agent has no service control on macOS.
#pragma once

#include <filesystem>
#include <functional>
#include <string_view>
#include <vector>

#include <boost/asio/thread_pool.hpp>

#include "shared/messages/server_remote_files.h"
#include "shared/records/actions.h"
#include "shared/records/software.h"
#include "src/base/error.h"
#include "src/base/runtime.h"
#include "src/net/agent_sender.h"
#include "src/platform/frameworks/system_info.h"

namespace vimo {

struct ExplorerSnapshot {
  std::vector<ProcessInfo> processes;  // by name (bytewise), then pid
  std::vector<ServiceInfo> services;
};

struct ExplorerOptions {
  // The process table; the system-information reader's when unset.
  std::function<Result<std::vector<frameworks::ProcessEntry>>()> read_processes;
  // The agent's own process id; getpid() when 0.
  std::uint32_t own_pid = 0;
};

// A fresh snapshot. Fails only when the process table cannot be read.
Result<ExplorerSnapshot> system_explorer_snapshot(const ExplorerOptions& options = {});

// Signals the process of a process action (SIGTERM to stop, SIGKILL to force-kill) after checking
// it: not 0, not the agent itself, at most INT_MAX, and in a fresh snapshot. Service actions fail.
Status system_explorer_kill_pid(const SystemExplorerAction& action, const ExplorerOptions& options = {});

// Accepts a trimmed name of ASCII letters, digits and "@-._" that names a service of the list.
Status validate_service_name(const std::vector<ServiceInfo>& services, std::string_view name);

// The dispatcher's arms: the work runs on the blocking pool; the result goes through the sender
// ("system explorer snapshot failed" / "system explorer action failed" on any failure).
Task<Status> handle_system_explorer_request(const server::SystemExplorerRequest& command, const std::string& device_id,
                                            AgentSender& sender, boost::asio::thread_pool& blocking,
                                            ExplorerOptions options = {});
Task<Status> handle_system_explorer_action(const server::SystemExplorerAction& command, const std::string& device_id,
                                           AgentSender& sender, boost::asio::thread_pool& blocking,
                                           ExplorerOptions options = {});

}  // namespace vimo
