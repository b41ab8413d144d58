#include "src/helpers/helper_link.h"

#include <unistd.h>

#include <algorithm>
#include <type_traits>
#include <utility>

#include <boost/asio/buffer.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <fmt/format.h>

#include "shared/base/utf8.h"
#include "src/base/async_sync.h"
#include "src/base/select.h"
#include "src/base/unicode_space.h"
#include "src/helpers/helper_process.h"
#include "src/logging/logging.h"
#include "src/logging/server_text.h"

namespace vimo::helpers {

namespace {

constexpr std::string_view kLogTarget = kRemoteHelperLogTarget;
constexpr std::size_t kReadChunk = 8 * 1024;
// What the link's own small reports (a close, a state notice) count in its budget.
constexpr std::size_t kSmallReportBytes = 512;
// How much of an unparseable line the warning shows.
constexpr std::size_t kLoggedLineBytes = 256;

// The start of `text` at most `limit` bytes long, cut at a character boundary.
std::string_view clipped(std::string_view text, std::size_t limit) {
  if (text.size() <= limit) return text;
  std::size_t cut = limit;
  while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
  return text.substr(0, cut);
}

// The kinds a helper reports about its own session, and so may pass to the server.
template <typename M>
constexpr bool kForwardedKind =
    std::is_same_v<M, agent::RemoteDesktopAnswer> || std::is_same_v<M, agent::RemoteDesktopIce> ||
    std::is_same_v<M, agent::RemoteDesktopFrame> || std::is_same_v<M, agent::RemoteDesktopVideoChunk> ||
    std::is_same_v<M, agent::RemoteDesktopPerformance> || std::is_same_v<M, agent::RemoteDesktopDisplays> ||
    std::is_same_v<M, agent::RemoteDesktopDiagnostic> || std::is_same_v<M, agent::RemoteDesktopClosed> ||
    std::is_same_v<M, agent::RemoteClipboard> || std::is_same_v<M, agent::RemoteFsRootsResult> ||
    std::is_same_v<M, agent::FileTransferResult> || std::is_same_v<M, agent::FileDownloadResult> ||
    std::is_same_v<M, agent::RemoteFsListResult> || std::is_same_v<M, agent::RemoteFsMkdirResult> ||
    std::is_same_v<M, agent::RemoteFsDeleteResult>;

// Whether the report is one of the forwarded kinds and names this link's device and session.
bool belongs_to_link(const AgentMessage& message, std::string_view device_id, std::string_view session_id) {
  return std::visit(
      [&](const auto& m) {
        using M = std::decay_t<decltype(m)>;
        if constexpr (kForwardedKind<M>) {
          return m.device_id == device_id && m.session_id == session_id;
        } else {
          return false;
        }
      },
      message);
}

std::string_view state_name(DesktopSessionState state) {
  switch (state) {
    case DesktopSessionState::Interactive:
      return "Interactive";
    case DesktopSessionState::Locked:
      return "Locked";
    case DesktopSessionState::SecureDesktop:
      return "SecureDesktop";
    case DesktopSessionState::NoUser:
      return "NoUser";
  }
  return "Interactive";
}

std::string_view adhoc_end_reason(HelperTransport transport) {
  switch (transport) {
    case HelperTransport::Relay:
      return "relay helper ended";
    case HelperTransport::WebCodecs:
      return "WebCodecs helper ended";
    case HelperTransport::WebRtc:
      return "WebRTC helper ended";
  }
  return "WebRTC helper ended";
}

enum class Verdict { Forward, Keep };

// What becomes of a helper's diagnostic: some are the helper's own notes, kept in the log.
Verdict judge_diagnostic(const agent::RemoteDesktopDiagnostic& d, const LineReaderInputs& in) {
  if (d.code == "input_failed" || d.code == "input_dispatched") {
    VIMO_INFO_LIMITED(kLogTarget, "helper SendInput result", log::dbg("session_id", d.session_id),
                      log::dbg("code", d.code), log::dbg("severity", d.severity), log::dbg("message", d.message));
    return Verdict::Keep;
  }
  if (d.code == "desktop_probe") {
    VIMO_INFO(kLogTarget, "helper input-thread desktop probe", log::dbg("session_id", d.session_id),
              log::dbg("message", d.message));
    return Verdict::Keep;
  }
  if (d.code == kCaptureDarkFramesCode && in.session_state) {
    const DesktopSessionState state = in.session_state->load();
    if (state != DesktopSessionState::Interactive) {
      VIMO_DEBUG(kLogTarget, "suppressing capture_dark_frames: session state explains black frames",
                 log::dbg("session_id", in.session_id), log::disp("state", state_name(state)));
      return Verdict::Keep;
    }
  }
  return Verdict::Forward;
}

}  // namespace

Task<LineRead> LineSource::next_line(std::size_t max_bytes) {
  for (;;) {
    const auto newline = buffer_.find('\n', scanned_);
    std::size_t line_end = std::string::npos;
    std::size_t taken = 0;
    if (newline != std::string::npos) {
      line_end = newline;
      taken = newline + 1;
    } else if (ended_ && !buffer_.empty()) {
      line_end = buffer_.size();
      taken = buffer_.size();
    } else if (ended_) {
      co_return EndOfStream{};
    }
    if (line_end != std::string::npos) {
      if (line_end > 0 && buffer_[line_end - 1] == '\r') --line_end;
      if (line_end > max_bytes) {
        co_return LineTooLong{max_bytes};
      }
      std::string line;
      if (taken == buffer_.size()) {
        buffer_.resize(line_end);
        line = std::move(buffer_);
        buffer_.clear();
      } else {
        line.assign(buffer_, 0, line_end);
        buffer_.erase(0, taken);
      }
      scanned_ = 0;
      if (!is_valid_utf8(line)) co_return error_from_message("stream did not contain valid UTF-8");
      co_return line;
    }
    scanned_ = buffer_.size();
    // A line already longer than any allowed one fails without waiting for its end.
    if (buffer_.size() > max_bytes + 1) {
      co_return LineTooLong{max_bytes};
    }
    const std::size_t old = buffer_.size();
    buffer_.resize(old + kReadChunk);
    boost::system::error_code ec;
    const std::size_t n = co_await socket_.async_read_some(boost::asio::buffer(buffer_.data() + old, kReadChunk),
                                                           boost::asio::redirect_error(boost::asio::use_awaitable, ec));
    buffer_.resize(old + n);
    if (ec == boost::asio::error::eof) {
      ended_ = true;
    } else if (ec) {
      co_return AgentError::from_io(ec);
    }
  }
}

WriteHalf::~WriteHalf() {
  if (!socket_.is_open()) return;
  boost::system::error_code ignored;
  socket_.shutdown(boost::asio::ip::tcp::socket::shutdown_send, ignored);
  socket_.close(ignored);
}

Task<Status> WriteHalf::write_all(std::string_view bytes) {
  boost::system::error_code ec;
  co_await boost::asio::async_write(socket_, boost::asio::buffer(bytes.data(), bytes.size()),
                                    boost::asio::redirect_error(boost::asio::use_awaitable, ec));
  if (ec) co_return AgentError::from_io(ec);
  co_return Status();
}

Result<std::pair<LineSource, WriteHalf>> split_connection(boost::asio::ip::tcp::socket socket) {
  const int copy = ::dup(socket.native_handle());
  if (copy < 0) return AgentError::from_errno(errno);
  boost::asio::ip::tcp::socket writer(socket.get_executor());
  boost::system::error_code ec;
  writer.assign(boost::asio::ip::tcp::v4(), copy, ec);
  if (ec) {
    ::close(copy);
    return AgentError::from_io(ec);
  }
  return std::pair<LineSource, WriteHalf>(LineSource(std::move(socket)), WriteHalf(std::move(writer)));
}

Task<void> helper_line_writer(QueueReceiver<ServerMessage> commands, WriteHalf out) {
  return write_message_lines<ServerMessage>(std::move(commands), std::move(out), &serialize_server_message);
}

void log_adhoc_helper_session_end(const std::atomic<bool>* adhoc_mode, std::string_view reason) {
  if (adhoc_mode == nullptr || !adhoc_mode->load()) return;
  VIMO_INFO(kLogTarget,
            "ad-hoc helper session ended; agent stays installed until the end user ends the support session from "
            "the banner",
            log::dbg("reason", reason));
}

namespace {

// Gives the link's budget up when the reader ends, whichever way.
struct BudgetRelease {
  const LineReaderInputs& in;
  ~BudgetRelease() {
    if (in.budgets && in.budget) in.budgets->detach(in.session_id, in.budget.get());
  }
};

}  // namespace

Task<void> helper_line_reader(LineSource lines, LineReaderInputs in) {
  const BudgetRelease release{in};
  std::string exit_reason(kHelperClosedReason);
  bool close_seen = false;
  for (;;) {
    LineRead read = co_await lines.next_line(in.max_line_bytes);
    if (std::holds_alternative<EndOfStream>(read)) break;
    if (auto* too_long = std::get_if<LineTooLong>(&read)) {
      read = error_from_message(fmt::format("line longer than {} bytes", too_long->limit));
    }
    if (auto* failure = std::get_if<AgentError>(&read)) {
      VIMO_WARN(kLogTarget, "error reading from helper socket", log::dbg("session_id", in.session_id),
                log::server_dbg("error", failure->chain_text()));
      exit_reason = kHelperReadErrorReason;
      break;
    }
    const std::string& raw = std::get<std::string>(read);
    const std::string_view line = trim_unicode_space(raw);
    if (line.empty()) continue;
    auto parsed = parse_agent_message(line);
    if (!parsed.ok()) {
      VIMO_WARN_LIMITED(kLogTarget, "helper sent an unparseable line", log::dbg("session_id", in.session_id),
                        log::disp("error", parsed.error().text()), log::dbg("line", clipped(line, kLoggedLineBytes)));
      continue;
    }
    AgentMessage& message = *parsed;
    if (!belongs_to_link(message, in.device_id, in.session_id)) {
      VIMO_WARN_LIMITED(kLogTarget, "dropping helper report that is not its own session's",
                        log::dbg("session_id", in.session_id), log::disp("type", agent_message_type(message)));
      continue;
    }
    if (const auto* d = std::get_if<agent::RemoteDesktopDiagnostic>(&message)) {
      if (judge_diagnostic(*d, in) == Verdict::Keep) continue;
    }
    if (std::holds_alternative<agent::RemoteDesktopClosed>(message)) close_seen = true;
    if (in.budget) co_await in.budget->reserve(raw.size());
    auto sent = co_await in.sender.send(std::move(message));
    // The server session has gone: nothing more to report to.
    if (!sent.ok()) co_return;
  }
  const bool displaced = in.displaced && in.displaced->load();
  if (!close_seen && !displaced) {
    VIMO_WARN(kLogTarget, "helper exited without closing the session; synthesizing close",
              log::dbg("session_id", in.session_id), log::dbg("exit_reason", exit_reason));
    AgentMessage close = agent::RemoteDesktopClosed{
        .device_id = in.device_id,
        .session_id = in.session_id,
        .reason = RemoteDesktopCloseReason::AgentClosed,
        .detail = fmt::format("helper process exited without sending a close message ({})", exit_reason),
        .envelope = Envelope::now()};
    if (in.budget) co_await in.budget->reserve(kSmallReportBytes);
    auto sent = co_await in.sender.send(std::move(close));
    (void)sent;
  }
  log_adhoc_helper_session_end(in.adhoc_mode.get(), adhoc_end_reason(in.transport));
}

Task<void> helper_session_loop(SessionLoopInputs in) {
  for (;;) {
    Task<void> pause = sleep_for(in.period);
    Task<bool> stop = in.stop.changed();
    auto got = co_await select_either(pause, stop);
    if (got.index == 1) co_return;
    if (auto notice = record_session_state(in.tracker, DesktopSessionState::Interactive)) {
      AgentMessage report = diagnostic_report(in.device_id, in.session_id, *notice);
      if (in.budget) co_await in.budget->reserve(kSmallReportBytes);
      auto sent = co_await in.sender.send(std::move(report));
      if (!sent.ok()) co_return;
    }
  }
}

}  // namespace vimo::helpers
