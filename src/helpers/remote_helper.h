// The remote helper: the agent started as `remote-helper` in the console user's graphical session,
// one process per remote-desktop session. It connects back to the service's loopback listener,
// sends its one-time token as the first line, and then serves the session: `ServerMessage` lines
// in, `AgentMessage` lines out, each one compact JSON object.
//
// Start-up: the App-Nap activity, a headless virtual display when no display is active (its
// bounds are every session's fallback rectangle), the token (read from standard input when the
// option's value is "-"), the connection, the token line, the outgoing queue of 32 and its line
// writer. Then the message loop waits, in random order, for the next line or the end of the
// session, and routes each message by its kind. The helper ends in order (the session stopped,
// everything queued written) on the session's end, the end of the link, or a close; a read error
// on the link ends it at once with that error.
#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <variant>

#include <boost/asio/thread_pool.hpp>

#include "shared/base/secret_string.h"
#include "shared/messages/agent_message.h"
#include "src/base/async_queue.h"
#include "src/base/error.h"
#include "src/base/runtime.h"
#include "src/helpers/helper_link.h"
#include "src/helpers/remote_helper_session.h"
#include "src/helpers/remote_helper_supervisors.h"

namespace vimo {

// The body of `remote-helper`: `token` "-" reads the token line from standard input.
Task<Status> run_remote_helper(Runtime& runtime, std::string connect, std::string device_id, std::string token);

}  // namespace vimo

namespace vimo::helpers {

// The value of `--token` that stands for the line waiting in standard input.
inline constexpr std::string_view kTokenFromStandardInput = "-";
// Room in the helper's outgoing queue.
inline constexpr std::size_t kHelperOutgoingCapacity = 32;
// The longest token line taken from standard input, without its line feed.
inline constexpr std::size_t kMaxTokenLineBytes = 256;

// Blocking: one line of at most 256 bytes from `fd` (its "\n", and a "\r" before it, removed; a
// last line without one counts), after which `fd` is the null device. Errors: "no token line",
// "token line longer than 256 bytes", or the read's own.
Result<SecretString> read_token_line(int fd);

struct RemoteHelperOptions {
  std::string connect;  // host:port of the service's listener
  std::string device_id;
  SecretString token;                        // "-": the line waiting in `token_fd`
  int token_fd = 0;                          // standard input
  std::optional<HelperPipelines> pipelines;  // the real ones when none
  HelperPlatform mac;
};

// Start-up, the message loop and the exit. Errors: "reading auth token from standard input",
// "connecting back to service at {connect}", "sending auth token", or the link's read error.
Task<Status> run_remote_helper(boost::asio::thread_pool& blocking, RemoteHelperOptions options);

// Writes each queued report as one line until the queue is closed and drained or a write fails;
// then the queue closes for its senders and the write half goes (the service reads the end).
Task<void> service_line_writer(QueueReceiver<AgentMessage> outgoing, WriteHalf out);

// What one turn of the message loop woke for: the next line (or the link's end or error), the end
// of the session, or both when both were there at once.
struct HelperPoll {
  std::optional<LineRead> line;
  bool session_done = false;
};

// Waits for whichever of the two comes first, polled in random order.
Task<HelperPoll> poll_remote_helper_select(LineSource& lines, SessionDoneReceiver& session_done);

// Whether standard output is the file at `path` (then a log layer writing that file would write
// every line twice).
bool standard_output_is(const std::filesystem::path& path);

}  // namespace vimo::helpers
