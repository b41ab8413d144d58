// The terminal sessions of one server session: the commands' end and the hold of each running
// terminal, keyed by session id as the server sent it, and the five terminal commands' arms. The
// arms never wait for a terminal: a command is queued in the terminal's own inbox at once, or, for
// input past its bound, refused (see TerminalInbox). A terminal ends once its senders have gone,
// and within its close grace once its hold has gone (even when its program reads nothing), so the
// teardown has nothing to wait for: releasing the registry lets go of every terminal.
#pragma once

#include <memory>
#include <string>
#include <unordered_map>

#include "shared/messages/server_remote_files.h"
#include "src/admin/terminal.h"
#include "src/base/async_sync.h"
#include "src/base/error.h"
#include "src/base/session_feature.h"
#include "src/service/command_context.h"

namespace vimo {

// One running terminal as the registry keeps it.
struct TerminalEntry {
  TerminalCommands commands;
  // Keeps the terminal open; dropped with the entry.
  QueueSender<TerminalHold> hold;
};

class TerminalSessions final : public SessionFeature {
 public:
  Task<void> shutdown(const SessionTimings&) override { co_return; }

  Locked<std::unordered_map<std::string, TerminalEntry>> sessions;
  // The shells' settings (tests shorten the grace periods and the input bound).
  TerminalOptions options;
};

// Opens a terminal, or reattaches when one runs under the id; a failed start is reported as
// "terminal_closed" with "failed to start shell: {error}".
Task<Status> handle_terminal_request(const server::TerminalRequest& command, CommandContext& ctx);
// Decodes the Base64 input (dropped with a warning when invalid) and queues it for the terminal.
// Input the terminal's inbox refuses is warned about (at most once a minute per terminal) with
// the session and the bytes refused, never with the text.
Task<Status> handle_terminal_input(const server::TerminalInput& command, CommandContext& ctx);
Task<Status> handle_terminal_resize(const server::TerminalResize& command, CommandContext& ctx);
Task<Status> handle_terminal_change_user(const server::TerminalChangeUser& command, CommandContext& ctx);
// Ends the terminal (and in ad-hoc mode clears the ad-hoc session information for the id).
Task<Status> handle_terminal_close(const server::TerminalClose& command, CommandContext& ctx);

}  // namespace vimo
