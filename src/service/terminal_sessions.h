// The terminal sessions of one server session: the command queue of each running terminal, keyed
// by session id as the server sent it, and the five terminal commands' arms. A terminal ends when
// its queue closes, so the teardown has nothing to wait for: releasing the registry closes every
// queue.
#pragma once

#include <string>
#include <unordered_map>

#include "shared/messages/server_remote_files.h"
#include "src/admin/terminal.h"
#include "src/base/async_sync.h"
#include "src/base/error.h"
#include "src/base/session_feature.h"
#include "src/service/command_context.h"

namespace vimo {

class TerminalSessions final : public SessionFeature {
 public:
  Task<void> shutdown(const SessionTimings&) override { co_return; }

  Locked<std::unordered_map<std::string, QueueSender<TerminalCommand>>> sessions;
  // The shells' settings (tests shorten the grace periods).
  TerminalOptions options;
};

// Opens a terminal, or reattaches when one runs under the id; a failed start is reported as
// "terminal_closed" with "failed to start shell: {error}".
Task<Status> handle_terminal_request(const server::TerminalRequest& command, CommandContext& ctx);
// Decodes the Base64 input (dropped with a warning when invalid) and types it into the terminal.
Task<Status> handle_terminal_input(const server::TerminalInput& command, CommandContext& ctx);
Task<Status> handle_terminal_resize(const server::TerminalResize& command, CommandContext& ctx);
Task<Status> handle_terminal_change_user(const server::TerminalChangeUser& command, CommandContext& ctx);
// Ends the terminal (and in ad-hoc mode clears the ad-hoc session information for the id).
Task<Status> handle_terminal_close(const server::TerminalClose& command, CommandContext& ctx);

}  // namespace vimo
