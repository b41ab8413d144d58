// The service's side of the link to one remote helper: a loopback TCP connection carrying one
// compact JSON object per line in each direction.
//
// - `LineSource`: the lines of the read half, through an 8 KiB buffer, each at most a given size
//   and valid UTF-8.
// - `helper_line_writer`: writes the link's command queue to the helper until every sender is gone
//   or a write fails, then half-closes the connection.
// - `helper_line_reader`: forwards the helper's reports of its own session to the server, within
//   the link's byte budget for reports waiting in the session's queue, keeps the helper's private
//   diagnostics in the log, and reports the session closed when the helper goes without saying so.
// - `helper_session_loop`: records the desktop session state every 2 s and reports its notices.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include <boost/asio/ip/tcp.hpp>

#include "shared/messages/agent_message.h"
#include "shared/messages/server_message.h"
#include "src/base/async_queue.h"
#include "src/base/error.h"
#include "src/base/runtime.h"
#include "src/base/watch.h"
#include "src/net/agent_sender.h"
#include "src/remote_desktop/helper_launcher.h"
#include "src/remote_desktop/report_budget.h"
#include "src/remote_desktop/session_state.h"

namespace vimo::helpers {

// The longest report line taken from a helper (a 50 MiB download chunk in Base64 fits).
inline constexpr std::size_t kMaxHelperLineBytes = std::size_t{128} << 20;
// The exit reasons of a link's end, as the synthesised close's detail names them.
inline constexpr std::string_view kHelperClosedReason =
    "helper closed its connection (process likely exited or crashed)";
inline constexpr std::string_view kHelperReadErrorReason = "lost connection to helper (socket read error)";

struct EndOfStream {};
// A line went past the size allowed.
struct LineTooLong {
  std::size_t limit = 0;
};
// One line without its "\n" (and a "\r" before it), the end of the stream, or a read error.
using LineRead = std::variant<std::string, EndOfStream, LineTooLong, AgentError>;

class LineSource {
 public:
  explicit LineSource(boost::asio::ip::tcp::socket socket) : socket_(std::move(socket)) {}

  // The next line. A last line without "\n" before the end still counts. A line not valid
  // UTF-8 is a read error.
  Task<LineRead> next_line(std::size_t max_bytes);

 private:
  boost::asio::ip::tcp::socket socket_;
  std::string buffer_;
  std::size_t scanned_ = 0;  // bytes of buffer_ known to hold no "\n"
  bool ended_ = false;
};

// The write half: released, it shuts down the sending direction (the helper reads the end).
class WriteHalf {
 public:
  explicit WriteHalf(boost::asio::ip::tcp::socket socket) : socket_(std::move(socket)) {}
  WriteHalf(WriteHalf&&) = default;
  WriteHalf& operator=(WriteHalf&&) = delete;
  ~WriteHalf();
  // Writes every byte; a write that takes none is an error.
  Task<Status> write_all(std::string_view bytes);

 private:
  boost::asio::ip::tcp::socket socket_;
};

// Splits a connected socket into its read and write halves (two descriptors of one connection).
Result<std::pair<LineSource, WriteHalf>> split_connection(boost::asio::ip::tcp::socket socket);

// Writes each queued message as one line of compact JSON until every sender is gone or a write
// fails. Then the queue refuses every later send at once, and releasing `out` half-closes the
// connection. Both ends of the link write this way.
template <typename Message>
Task<void> write_message_lines(QueueReceiver<Message> queue, WriteHalf out,
                               void (*serialize)(const Message&, std::string&)) {
  std::string line;
  line.reserve(128);
  for (;;) {
    std::optional<Message> next = co_await queue.receive();
    if (!next) break;
    line.clear();
    serialize(*next, line);
    line += '\n';
    Status written = co_await out.write_all(line);
    if (!written.ok()) break;
  }
  queue.reset();
}

Task<void> helper_line_writer(QueueReceiver<ServerMessage> commands, WriteHalf out);

struct LineReaderInputs {
  HelperTransport transport = HelperTransport::WebRtc;
  std::string device_id;
  std::string session_id;
  AgentSender sender;
  std::shared_ptr<std::atomic<bool>> adhoc_mode;
  // Relay and WebCodecs: the recorded desktop session state, and the diagnostics loop's stop
  // signal (released when the reader ends).
  std::shared_ptr<SharedSessionState> session_state;
  std::optional<WatchSender<bool>> stop_loop;
  // Set when a newer helper of the same session took this one's place: its end says nothing.
  std::shared_ptr<std::atomic<bool>> displaced;
  std::size_t max_line_bytes = kMaxHelperLineBytes;
  // The room for the reports waiting in the session's queue (none: no bound). The next line is
  // read only once the last one's report has room; the reader gives the budget up when it ends.
  std::shared_ptr<LinkReportBudget> budget;
  std::shared_ptr<ReportBudgets> budgets;
};

Task<void> helper_line_reader(LineSource lines, LineReaderInputs inputs);

// Logs the end of a helper session in ad-hoc mode; nothing in persistent mode.
void log_adhoc_helper_session_end(const std::atomic<bool>* adhoc_mode, std::string_view reason);

struct SessionLoopInputs {
  std::string device_id;
  std::string session_id;
  SessionStateTracker tracker;
  WatchReceiver<bool> stop;
  AgentSender sender;
  std::chrono::steady_clock::duration period = std::chrono::seconds(2);
  // The link's budget: the loop's reports are counted in it too.
  std::shared_ptr<LinkReportBudget> budget;
};

Task<void> helper_session_loop(SessionLoopInputs inputs);

}  // namespace vimo::helpers
