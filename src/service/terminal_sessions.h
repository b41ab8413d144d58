// The terminal sessions of one server session: the command queue and the hold of each running
// terminal, keyed by session id as the server sent it, and the five terminal commands' arms. A
// terminal ends when its queue closes, and within its close grace once its hold has gone (even when
// its program reads nothing), so the teardown has nothing to wait for: releasing the registry
// closes every queue and lets go of every terminal.
#pragma once

#include <atomic>
#include <chrono>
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
  QueueSender<TerminalCommand> queue;
  // Keeps the terminal open; dropped with the entry.
  QueueSender<TerminalHold> hold;
  // Set while a command waits for room in the terminal's full queue; commands that come meanwhile
  // are dropped, so none overtakes it.
  std::shared_ptr<std::atomic<bool>> waiting = std::make_shared<std::atomic<bool>>(false);
};

class TerminalSessions final : public SessionFeature {
 public:
  explicit TerminalSessions(std::chrono::steady_clock::duration send_limit = std::chrono::seconds(5))
      : send_limit(send_limit) {}
  Task<void> shutdown(const SessionTimings&) override { co_return; }

  Locked<std::unordered_map<std::string, TerminalEntry>> sessions;
  // The shells' settings (tests shorten the grace periods).
  TerminalOptions options;
  // How long a command may wait for room in a terminal's full queue (its program does not read
  // what is typed); then it is dropped with a warning. The session's handling never waits for it.
  std::chrono::steady_clock::duration send_limit;
};

// Opens a terminal, or reattaches when one runs under the id; a failed start is reported as
// "terminal_closed" with "failed to start shell: {error}".
Task<Status> handle_terminal_request(const server::TerminalRequest& command, CommandContext& ctx);
// Decodes the Base64 input (dropped with a warning when invalid) and types it into the terminal.
// Like every command for a terminal, it is queued at once when there is room; otherwise it waits
// for room in a task of its own, for at most the send limit, and is then dropped with a warning.
Task<Status> handle_terminal_input(const server::TerminalInput& command, CommandContext& ctx);
Task<Status> handle_terminal_resize(const server::TerminalResize& command, CommandContext& ctx);
Task<Status> handle_terminal_change_user(const server::TerminalChangeUser& command, CommandContext& ctx);
// Ends the terminal (and in ad-hoc mode clears the ad-hoc session information for the id).
Task<Status> handle_terminal_close(const server::TerminalClose& command, CommandContext& ctx);

}  // namespace vimo
