// An interactive terminal session: a shell on a pseudo-terminal whose output goes to the server
// as "terminal_output" (one message per read, from a reader task of its own), driven by the
// commands of its inbox (input, resize, user change, close), and ended with "terminal_closed".
// Typed input is written at the pace the program reads it, within the inbox's bound. A session
// ends on its Close command, once every sender of its commands has gone and what they sent is
// handled, and within its close grace once its owner has let go of it, even while its program
// reads none of what was typed.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/thread_pool.hpp>

#include "src/admin/terminal_inbox.h"
#include "src/admin/terminal_pty.h"
#include "src/admin/terminal_shell.h"
#include "src/base/async_queue.h"
#include "src/base/error.h"
#include "src/base/runtime.h"
#include "src/net/agent_sender.h"

namespace vimo {

// The size a terminal starts with.
inline constexpr std::uint16_t kTerminalRows = 24;
inline constexpr std::uint16_t kTerminalCols = 80;
// The most one read of the terminal takes (one "terminal_output").
inline constexpr std::size_t kTerminalReadSize = 8192;

struct TerminalOptions {
  ShellOptions shell;
  // How long a replaced shell has after its hang-up signal, and a closed session's shell after
  // the line feed and end-of-file, before it is killed.
  std::chrono::milliseconds kill_grace = std::chrono::seconds(2);
  // How long a session whose owner has let go may still spend typing what was sent to it before;
  // then what its program has not taken is abandoned and the session ends.
  std::chrono::milliseconds close_grace = std::chrono::seconds(2);
  // Room for typed input that the program has not taken yet.
  std::size_t input_bound = kTerminalInputBound;
  // How often refused input may be warned about.
  std::chrono::steady_clock::duration refusal_warning_every = kTerminalRefusalWarningEvery;
};

// Carries nothing: the hold of a terminal is a queue on which no item is ever sent.
struct TerminalHold {};

// A running terminal session as its owner keeps it.
struct TerminalHandle {
  // The session's commands, handled in order; offering one never waits.
  TerminalCommands commands;
  // The owner's hold on the session: once every copy of it has gone, the session ends within its
  // close grace, whether or not its program reads and whoever still holds a sender of its
  // commands.
  QueueSender<TerminalHold> hold;
};

// What a session needs of its server session.
struct TerminalContext {
  boost::asio::any_io_executor executor;
  boost::asio::thread_pool& blocking;
  std::string device_id;
  AgentSender sender;
  std::shared_ptr<std::atomic<bool>> adhoc_mode;
};

// Starts a session for the (raw) requested user and gives its handle. Nothing is sent to the
// server at start. The blocking steps run on the blocking pool.
Task<Result<TerminalHandle>> spawn_terminal_session(TerminalContext context, std::string session_id,
                                                    std::optional<std::string> user, TerminalOptions options = {});

// A "terminal_output" carrying the notice line: CR LF, cyan "[text]", reset, CR LF.
AgentMessage terminal_notice_output(const std::string& device_id, const std::string& session_id, std::string_view text);

// Ends a shell that is being replaced: a hang-up signal, then SIGKILL when it is still there
// after `grace` (logged). Blocks its thread meanwhile.
void kill_terminal_shell(PtyChild& child, std::chrono::milliseconds grace);

}  // namespace vimo
