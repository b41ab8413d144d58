#include "src/helpers/remote_helper.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <limits>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "shared/messages/server_message.h"
#include "src/base/select.h"
#include "src/base/unicode_space.h"
#include "src/helpers/helper_process.h"
#include "src/helpers/remote_helper_requests.h"
#include "src/logging/logging.h"
#include "src/net/http_url.h"

namespace vimo::helpers {

namespace {

namespace asio = boost::asio;
using asio::ip::tcp;

constexpr std::string_view kLogTarget = kRemoteHelperLogTarget;
constexpr std::string_view kActivityReason = "Vimo Agent remote desktop session";
// A line from the service may be of any length.
constexpr std::size_t kUnlimitedLine = std::numeric_limits<std::size_t>::max() / 2;

// The connection to the first of the text's addresses that takes it.
Task<Result<tcp::socket>> connect_to(std::string connect) {
  auto ex = co_await asio::this_coro::executor;
  const auto colon = connect.rfind(':');
  if (colon == std::string::npos) co_return error_from_message("invalid socket address");
  std::string host = connect.substr(0, colon);
  const std::string port = connect.substr(colon + 1);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  std::vector<tcp::endpoint> endpoints;
  boost::system::error_code ec;
  const asio::ip::address address = asio::ip::make_address(host, ec);
  if (!ec) {
    const auto number = http::port_number(port);
    if (!number) co_return error_from_message("invalid port value");
    endpoints.emplace_back(address, *number);
  } else {
    tcp::resolver resolver(ex);
    ec.clear();
    auto results = co_await resolver.async_resolve(host, port, asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return AgentError::from_io(ec);
    for (const auto& entry : results) endpoints.push_back(entry.endpoint());
  }
  if (endpoints.empty()) co_return error_from_message("could not resolve to any address");
  boost::system::error_code last;
  for (const auto& endpoint : endpoints) {
    tcp::socket socket(ex);
    co_await socket.async_connect(endpoint, asio::redirect_error(asio::use_awaitable, last));
    if (!last) co_return std::move(socket);
  }
  co_return AgentError::from_io(last);
}

enum class Turn { Continue, Exit };

// Routes one message; Exit when it ends the helper (after the close was reported).
Task<Turn> route(RemoteHelperState& state, ServerMessage message) {
  if (auto* m = std::get_if<server::RemoteDesktopRequest>(&message)) {
    start_webrtc_session(state, std::move(*m));
  } else if (auto* m = std::get_if<server::RemoteDesktopRelayRequest>(&message)) {
    start_relay_session(state, std::move(*m));
  } else if (auto* m = std::get_if<server::RemoteDesktopWebCodecsRequest>(&message)) {
    start_webcodecs_session(state, std::move(*m));
  } else if (auto* m = std::get_if<server::RemoteDesktopIce>(&message)) {
    Task<void> applying = apply_remote_ice(state, std::move(*m));
    co_await std::move(applying);
  } else if (auto* m = std::get_if<server::RemoteDesktopClose>(&message)) {
    Task<void> closing = close_session(state, std::move(*m));
    co_await std::move(closing);
    co_return Turn::Exit;
  } else if (auto* m = std::get_if<server::RemoteDesktopControl>(&message)) {
    Task<void> controlling = apply_control(state, std::move(*m));
    co_await std::move(controlling);
  } else if (auto* m = std::get_if<server::RemoteDesktopSelectDisplay>(&message)) {
    select_display(state, *m);
  } else if (auto* m = std::get_if<server::Input>(&message)) {
    Task<bool> checking = session_accepted(state, m->session_id);
    const bool accepted = co_await std::move(checking);
    const HelperRequestContext ctx = state.request_context();
    Task<void> handling = handle_input(ctx, accepted, std::move(m->session_id), std::move(m->event));
    co_await std::move(handling);
  } else if (auto* m = std::get_if<server::RemoteDesktopInput>(&message)) {
    Task<bool> checking = session_accepted(state, m->session_id);
    const bool accepted = co_await std::move(checking);
    const HelperRequestContext ctx = state.request_context();
    Task<void> handling = handle_batched_input(ctx, accepted, std::move(m->session_id), std::move(m->events));
    co_await std::move(handling);
  } else if (std::holds_alternative<server::SetInputBlocked>(message)) {
    // Accepted and dropped.
  } else if (auto* m = std::get_if<server::GetRemoteClipboard>(&message)) {
    const HelperRequestContext ctx = state.request_context();
    Task<void> handling = handle_get_remote_clipboard(ctx, std::move(m->session_id));
    co_await std::move(handling);
  } else if (auto* m = std::get_if<server::RemoteFilesRequest>(&message)) {
    const HelperRequestContext ctx = state.request_context();
    Task<void> handling = handle_remote_files_request(ctx, std::move(m->session_id));
    co_await std::move(handling);
  } else if (is_file_operation(message)) {
    const HelperRequestContext ctx = state.request_context();
    (void)spawn_file_operation(ctx, message);
  } else if (auto* m = std::get_if<server::RemoteFilesClose>(&message)) {
    VIMO_INFO(kLogTarget, "service asked files helper to close; exiting", log::dbg("session_id", m->session_id));
    co_return Turn::Exit;
  } else {
    VIMO_DEBUG(kLogTarget, "helper ignoring message", log::dbg("other", server_message_type(message)));
  }
  co_return Turn::Continue;
}

// The orderly end: the session stopped, every report queued so far written.
Task<void> exit_sequence(RemoteHelperState& state) {
  stop_session(state);
  // The aborted session may still hold a registered peer connection (whose handlers hold senders);
  // once it has ended, nothing else can add one.
  if (state.session_task.valid()) {
    TaskHandle task = std::move(state.session_task);
    state.session_task = TaskHandle();
    co_await task.wait();
  }
  {
    WebRtcSessionMap released = co_await take_all(*state.sessions);
    released.clear();
  }
  state.display_selection_tx.reset();
  state.relay_control_tx.reset();
  state.outgoing.reset();
  co_await state.writer_task.wait();
  VIMO_INFO(kLogTarget, "remote-helper process exiting cleanly");
}

// The message loop, then the exit sequence; the error of a failed read.
Task<Status> serve(RemoteHelperState& state, LineSource& lines) {
  bool done_pending = false;
  for (;;) {
    HelperPoll polled;
    if (done_pending) {
      polled.session_done = true;
    } else {
      Task<HelperPoll> polling = poll_remote_helper_select(lines, state.session_done_rx);
      polled = co_await std::move(polling);
    }
    // A line that arrived together with the session's end is still handled; a read error then is
    // most likely the cancelled read's, and the session's end wins.
    std::string* text = polled.line ? std::get_if<std::string>(&*polled.line) : nullptr;
    if (polled.session_done && text == nullptr) {
      VIMO_INFO(kLogTarget, "helper session finished; exiting");
      break;
    }
    done_pending = polled.session_done;
    LineRead& read = *polled.line;
    if (std::holds_alternative<EndOfStream>(read)) break;
    if (auto* too_long = std::get_if<LineTooLong>(&read)) {
      stop_session(state);
      co_return error_fmt("line longer than {} bytes", too_long->limit);
    }
    if (auto* failure = std::get_if<AgentError>(&read)) {
      stop_session(state);
      co_return std::move(*failure);
    }
    const std::string_view line = trim_unicode_space(*text);
    if (line.empty()) continue;
    auto parsed = parse_server_message(line);
    if (!parsed.ok()) {
      VIMO_WARN(kLogTarget, "unparseable line from service", log::disp("error", parsed.error().text()));
      continue;
    }
    Task<Turn> routing = route(state, std::move(*parsed));
    const Turn turn = co_await std::move(routing);
    if (turn == Turn::Exit) break;
  }
  Task<void> ending = exit_sequence(state);
  co_await std::move(ending);
  co_return Status();
}

Task<Result<SecretString>> take_token(boost::asio::thread_pool& blocking, SecretString given, int fd) {
  if (given.view() != kTokenFromStandardInput) co_return std::move(given);
  auto read = [fd] { return read_token_line(fd); };
  Result<SecretString> token = co_await spawn_blocking(blocking, read);
  if (!token.ok()) co_return std::move(token).error().context("reading auth token from standard input");
  co_return token;
}

}  // namespace

Result<SecretString> read_token_line(int fd) {
  std::string line;
  bool ended = false;
  bool complete = false;
  while (!complete && !ended) {
    char c = 0;
    const ssize_t n = ::read(fd, &c, 1);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      const int err = errno;
      secure_zero(line.data(), line.size());
      return AgentError::from_errno(err);
    }
    if (n == 0) {
      ended = true;
    } else if (c == '\n') {
      complete = true;
    } else if (line.size() > kMaxTokenLineBytes) {
      break;
    } else {
      line.push_back(c);
    }
  }
  if (!line.empty() && line.back() == '\r') line.pop_back();
  const bool too_long = line.size() > kMaxTokenLineBytes;
  SecretString token(too_long ? std::string_view() : std::string_view(line));
  secure_zero(line.data(), line.size());
  // Nothing more is read from it: the rest of the stream goes unread.
  const int null_fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  if (null_fd >= 0) {
    if (null_fd != fd) {
      ::dup2(null_fd, fd);
      ::close(null_fd);
    }
  }
  if (too_long) return error_fmt("token line longer than {} bytes", kMaxTokenLineBytes);
  if (token.view().empty()) return error_from_message("no token line");
  return token;
}

Task<void> service_line_writer(QueueReceiver<AgentMessage> outgoing, WriteHalf out) {
  return write_message_lines<AgentMessage>(std::move(outgoing), std::move(out), &serialize_agent_message);
}

Task<HelperPoll> poll_remote_helper_select(LineSource& lines, SessionDoneReceiver& session_done) {
  Task<LineRead> line = lines.next_line(kUnlimitedLine);
  Task<std::optional<std::monostate>> done = session_done.receive();
  auto got = co_await select_either(line, done);
  HelperPoll polled;
  if (got.first) polled.line = std::move(*got.first);
  polled.session_done = got.second.has_value() && got.second->has_value();
  co_return polled;
}

bool standard_output_is(const std::filesystem::path& path) {
  struct stat out {};
  struct stat file {};
  if (::fstat(STDOUT_FILENO, &out) != 0 || ::stat(path.c_str(), &file) != 0) return false;
  return out.st_dev == file.st_dev && out.st_ino == file.st_ino;
}

Task<Status> run_remote_helper(boost::asio::thread_pool& blocking, RemoteHelperOptions options) {
  RemoteHelperState state;
  VIMO_INFO(kLogTarget, "remote-helper process starting", log::dbg("pid", static_cast<long>(::getpid())),
            log::dbg("device_id", options.device_id));
  state.mac = std::move(options.mac);
  state.executor = co_await asio::this_coro::executor;
  state.blocking = &blocking;
  state.pipelines = options.pipelines ? std::move(*options.pipelines) : HelperPipelines::real(blocking);
  state.device_id = options.device_id;
  state.activity = state.mac.begin_activity(kActivityReason);
  {
    auto make = [&state] { return state.mac.create_virtual_display(); };
    state.virtual_display = co_await spawn_blocking(blocking, make);
  }
  if (state.virtual_display) state.seed_display_rect = state.mac.display_rect(state.virtual_display->display_id());

  Task<Result<SecretString>> taking = take_token(blocking, std::move(options.token), options.token_fd);
  Result<SecretString> token = co_await std::move(taking);
  if (!token.ok()) co_return std::move(token).error();

  const std::string failing = fmt::format("connecting back to service at {}", options.connect);
  Task<Result<tcp::socket>> connecting = connect_to(options.connect);
  Result<tcp::socket> socket = co_await std::move(connecting);
  if (!socket.ok()) co_return std::move(socket).error().context(failing);
  auto halves = split_connection(std::move(*socket));
  if (!halves.ok()) co_return std::move(halves).error().context(failing);
  LineSource lines = std::move(halves->first);
  WriteHalf out = std::move(halves->second);
  {
    std::string line(token->view());
    token->clear();
    line += '\n';
    Status written = co_await out.write_all(line);
    secure_zero(line.data(), line.size());
    if (!written.ok()) co_return std::move(written).error().context("sending auth token");
  }

  auto [outgoing_tx, outgoing_rx] = make_agent_queue(kHelperOutgoingCapacity);
  state.outgoing = std::move(outgoing_tx);
  Task<void> writer = service_line_writer(std::move(outgoing_rx), std::move(out));
  state.writer_task = TaskHandle::spawn(state.executor, std::move(writer));

  auto [done_tx, done_rx] = make_queue<std::monostate>(1);
  state.session_done_tx = std::move(done_tx);
  state.session_done_rx = std::move(done_rx);
  Task<Status> serving = serve(state, lines);
  Status served = co_await std::move(serving);
  co_return served;
}

}  // namespace vimo::helpers

namespace vimo {

Task<Status> run_remote_helper(Runtime& runtime, std::string connect, std::string device_id, std::string token) {
  helpers::RemoteHelperOptions options;
  options.connect = std::move(connect);
  options.device_id = std::move(device_id);
  options.token = SecretString(token);
  secure_zero(token.data(), token.size());
  Task<Status> running = helpers::run_remote_helper(runtime.blocking_pool(), std::move(options));
  Status done = co_await std::move(running);
  co_return done;
}

}  // namespace vimo
