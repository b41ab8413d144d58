#include "src/admin/terminal.h"

#include <fcntl.h>
#include <signal.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <fmt/format.h>

#include "shared/base/secret_string.h"
#include "src/base/async_sync.h"
#include "src/logging/logbuf.h"
#include "src/logging/logging.h"

namespace vimo {
namespace {

constexpr std::string_view kLogTarget = "vimo_agent::terminal";

AgentMessage terminal_output(const std::string& device_id, const std::string& session_id, std::string_view bytes) {
  return agent::TerminalOutput{.device_id = device_id,
                               .session_id = session_id,
                               .data_base64 = base64_encode(bytes),
                               .envelope = Envelope::now()};
}

// The reader: one "terminal_output" per read until the terminal reports its end or an error
// (once every holder of its terminal side has gone). A task of the runtime, so it goes with the
// runtime and never outlives it; while the outgoing queue is full it waits for room.
Task<void> pump_pty_output(std::shared_ptr<boost::asio::posix::stream_descriptor> reader, std::string device_id,
                           std::string session_id, AgentSender sender) {
  std::string buffer(kTerminalReadSize, '\0');
  while (true) {
    boost::system::error_code ec;
    const std::size_t n = co_await reader->async_read_some(boost::asio::buffer(buffer),
                                                           boost::asio::redirect_error(boost::asio::use_awaitable, ec));
    if (ec || n == 0) break;
    AgentMessage output = terminal_output(device_id, session_id, std::string_view(buffer.data(), n));
    // A closed queue drops it: the session has gone, and the terminal goes with its registry.
    (void)co_await sender.send(std::move(output));
  }
}

// The session and the watch on its hold run on one strand of their own.
struct TerminalSession {
  TerminalContext context;
  std::string session_id;
  TerminalOptions options;
  PtyPair pty;
  std::unique_ptr<boost::asio::posix::stream_descriptor> writer;
  std::optional<PtyChild> child;
  std::optional<std::string> user;
  // Set once the session has been let go of and its close grace has run out: it takes no further
  // command and abandons what it is typing.
  bool abandoned = false;
  // Ends the session's wait for its next command.
  std::unique_ptr<boost::asio::cancellation_signal> stop_receiving =
      std::make_unique<boost::asio::cancellation_signal>();
};

void abandon(TerminalSession& s) {
  s.abandoned = true;
  boost::system::error_code ignored;
  if (s.writer) s.writer->cancel(ignored);
  s.stop_receiving->emit(boost::asio::cancellation_type::terminal);
}

// Waits for the owner to let go of the session (no item ever comes: the receive ends when the
// last hold has gone), then gives the session its close grace to finish what it was sent before
// and abandons it when it is still there.
Task<void> watch_hold(std::weak_ptr<TerminalSession> session, QueueReceiver<TerminalHold> hold,
                      std::chrono::milliseconds grace) {
  (void)co_await hold.receive();
  if (session.expired()) co_return;
  co_await sleep_for(grace);
  if (auto s = session.lock()) abandon(*s);
}

Task<void> send_notice(TerminalSession& s, std::string text) {
  AgentMessage notice = terminal_notice_output(s.context.device_id, s.session_id, text);
  (void)co_await s.context.sender.send(std::move(notice));
}

Task<void> change_user(TerminalSession& s, std::optional<std::string> requested) {
  std::optional<std::string> user = normalize_terminal_user(requested);
  if (user == s.user) {
    std::string text = fmt::format("already running as {}", terminal_user_label(s.user));
    co_await send_notice(s, std::move(text));
    co_return;
  }
  auto build = [&] { return select_terminal_term(user, s.options.shell); };
  auto command = co_await spawn_blocking(s.context.blocking, build);
  if (!command.ok()) {
    std::string text = fmt::format("user change failed: {}", command.error().chain_text());
    co_await send_notice(s, std::move(text));
    co_return;
  }
  if (s.child) {
    auto end_old = [&] { kill_terminal_shell(*s.child, s.options.kill_grace); };
    co_await spawn_blocking(s.context.blocking, end_old);
    s.child.reset();
  }
  auto start = [&] { return spawn_on_pty(s.pty.terminal.get(), *command); };
  auto started = co_await spawn_blocking(s.context.blocking, start);
  if (!started.ok()) {
    std::string text = fmt::format("user change failed: {}", started.error().chain_text());
    co_await send_notice(s, std::move(text));
    co_return;
  }
  s.child = std::move(started).value();
  s.user = std::move(user);
  std::string text = fmt::format("switched to user: {}", terminal_user_label(s.user));
  co_await send_notice(s, std::move(text));
}

// Lets go of the terminal: a line feed and the end-of-file character for a shell at its prompt,
// then every end the session holds. A shell still there after the grace period is ended.
void release_terminal(TerminalSession& s) {
  char eof = 0x04;
  termios modes{};
  if (::tcgetattr(s.pty.terminal.get(), &modes) == 0 && modes.c_cc[VEOF] != 0)
    eof = static_cast<char>(modes.c_cc[VEOF]);
  const char bye[2] = {'\n', eof};
  (void)!::write(s.pty.master.get(), bye, sizeof bye);
  s.pty.master.reset();
  s.pty.terminal.reset();
  if (s.child && !s.child->reap_within(s.options.kill_grace)) kill_terminal_shell(*s.child, s.options.kill_grace);
  s.child.reset();
}

// The next command, once there is one; none once the session is to end: every sender has gone
// and what they sent is handled, or the session has been abandoned.
Task<std::optional<TerminalCommand>> next_command(TerminalSession& s, TerminalInbox& inbox) {
  auto ex = co_await boost::asio::this_coro::executor;
  while (!s.abandoned) {
    if (std::optional<TerminalCommand> next = inbox.take()) co_return next;
    if (inbox.drained_and_let_go()) break;
    // A command queued (or the last sender gone) since the checks left its permit: no wake-up is lost.
    boost::system::error_code woken;
    co_await inbox.ready().async_wait(boost::asio::bind_cancellation_slot(
        s.stop_receiving->slot(),
        boost::asio::bind_executor(ex, boost::asio::redirect_error(boost::asio::use_awaitable, woken))));
    if (woken) break;
  }
  co_return std::nullopt;
}

Task<void> run_terminal_session(std::shared_ptr<TerminalSession> s, std::shared_ptr<TerminalInbox> inbox) {
  std::string reason = "closed by operator";
  while (!s->abandoned) {
    std::optional<TerminalCommand> next = co_await next_command(*s, *inbox);
    if (!next || s->abandoned) break;
    if (auto* input = std::get_if<TerminalCommand::Input>(&next->what)) {
      // Waits while the program reads nothing, until the session is abandoned; meanwhile what is
      // sent waits in the inbox.
      boost::system::error_code ec;
      co_await boost::asio::async_write(*s->writer, boost::asio::buffer(input->bytes),
                                        boost::asio::redirect_error(boost::asio::use_awaitable, ec));
      // Typed text may hold a password.
      secure_zero(input->bytes.data(), input->bytes.size());
      inbox->written(input->bytes.size());
      if (s->abandoned) break;
      if (ec) {
        reason = "stdin closed unexpectedly";
        break;
      }
    } else if (auto* resize = std::get_if<TerminalCommand::Resize>(&next->what)) {
      (void)resize_pty(s->pty.master.get(), resize->rows, resize->cols);
    } else if (auto* change = std::get_if<TerminalCommand::ChangeUser>(&next->what)) {
      std::optional<std::string> user = std::move(change->user);
      co_await change_user(*s, std::move(user));
    } else {
      break;
    }
  }
  inbox->close();
  AgentMessage closed = agent::TerminalClosed{
      .device_id = s->context.device_id, .session_id = s->session_id, .reason = reason, .envelope = Envelope::now()};
  (void)co_await s->context.sender.send(std::move(closed));
  if (s->context.adhoc_mode && s->context.adhoc_mode->load()) {
    VIMO_INFO(kLogTarget,
              "ad-hoc terminal session ended; agent stays installed until the end user ends the support session from "
              "the banner");
  }
  s->writer.reset();
  auto release = [&] { release_terminal(*s); };
  co_await spawn_blocking(s->context.blocking, release);
}

struct Started {
  PtyPair pty;
  PtyChild child;
  UniqueFd reader;
  UniqueFd writer;
};

Result<Started> start_terminal(const std::optional<std::string>& user, const ShellOptions& options) {
  VIMO_TRY(PtyPair pty, open_pty(kTerminalRows, kTerminalCols));
  VIMO_TRY(ShellCommand command, select_terminal_term(user, options));
  VIMO_TRY(PtyChild child, spawn_on_pty(pty.terminal.get(), command));
  UniqueFd reader(::fcntl(pty.master.get(), F_DUPFD_CLOEXEC, 0));
  if (!reader) return AgentError::from_errno(errno).context("cloning the terminal's reader");
  UniqueFd writer(::fcntl(pty.master.get(), F_DUPFD_CLOEXEC, 0));
  if (!writer) return AgentError::from_errno(errno).context("taking the terminal's writer");
  // The three share one description, non-blocking: reads and writes wait in the runtime's reactor.
  int flags = ::fcntl(pty.master.get(), F_GETFL);
  if (flags >= 0) ::fcntl(pty.master.get(), F_SETFL, flags | O_NONBLOCK);
  return Started{std::move(pty), std::move(child), std::move(reader), std::move(writer)};
}

}  // namespace

AgentMessage terminal_notice_output(const std::string& device_id, const std::string& session_id,
                                    std::string_view text) {
  std::string line = fmt::format("\r\n\x1b[36m[{}]\x1b[0m\r\n", text);
  return terminal_output(device_id, session_id, line);
}

void kill_terminal_shell(PtyChild& child, std::chrono::milliseconds grace) {
  (void)child.signal(SIGHUP);
  if (child.reap_within(grace)) return;
  VIMO_WARN(kLogTarget, "terminal shell ignored kill signal; forcing termination");
  (void)child.signal(SIGKILL);
  (void)child.reap_within(std::chrono::seconds(60));
}

Task<Result<TerminalHandle>> spawn_terminal_session(TerminalContext context, std::string session_id,
                                                    std::optional<std::string> user, TerminalOptions options) {
  std::optional<std::string> normalized = normalize_terminal_user(user);
  auto start = [&] { return start_terminal(normalized, options.shell); };
  auto started = co_await spawn_blocking(context.blocking, start);
  if (!started.ok()) co_return std::move(started).error();

  auto inbox = std::make_shared<TerminalInbox>(options.input_bound, options.refusal_warning_every);
  auto [hold_tx, hold_rx] = make_queue<TerminalHold>(1);
  auto reader = std::make_shared<boost::asio::posix::stream_descriptor>(context.executor, started->reader.release());
  std::string device_id = context.device_id;
  std::string reader_id = session_id;
  Task<void> pump = pump_pty_output(std::move(reader), std::move(device_id), std::move(reader_id), context.sender);
  boost::asio::co_spawn(context.executor, std::move(pump), boost::asio::detached);

  auto strand = boost::asio::make_strand(context.executor);
  const std::chrono::milliseconds close_grace = options.close_grace;
  auto session = std::make_shared<TerminalSession>(TerminalSession{.context = context,
                                                                   .session_id = session_id,
                                                                   .options = options,
                                                                   .pty = std::move(started->pty),
                                                                   .writer = nullptr,
                                                                   .child = std::move(started->child),
                                                                   .user = std::move(normalized)});
  session->writer = std::make_unique<boost::asio::posix::stream_descriptor>(strand, started->writer.release());
  std::weak_ptr<TerminalSession> watched = session;
  Task<void> watch = watch_hold(std::move(watched), std::move(hold_rx), close_grace);
  boost::asio::co_spawn(strand, std::move(watch), boost::asio::detached);
  TerminalCommands commands(inbox);
  Task<void> body = run_terminal_session(std::move(session), std::move(inbox));
  boost::asio::co_spawn(strand, std::move(body), boost::asio::detached);
  co_return TerminalHandle{.commands = std::move(commands), .hold = std::move(hold_tx)};
}

}  // namespace vimo
