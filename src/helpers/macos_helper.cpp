#include "src/helpers/macos_helper.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <memory>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <fmt/format.h>

#include "shared/base/utf8.h"
#include "shared/messages/text_forms.h"
#include "src/base/async_sync.h"
#include "src/base/random_uuid.h"
#include "src/base/select.h"
#include "src/base/unicode_space.h"
#include "src/base/unique_fd.h"
#include "src/logging/logging.h"
#include "src/platform/current_exe.h"
#include "src/platform/frameworks/tcc.h"
#include "src/platform/macos/app_nap.h"
#include "src/platform/macos/clipboard.h"
#include "src/platform/macos/displays.h"
#include "src/platform/macos/permissions.h"
#include "src/platform/peer_credentials.h"
#include "src/platform/process.h"

namespace vimo::macos_helper {
namespace {

namespace net = boost::asio;
using Socket = net::local::stream_protocol::socket;
using Endpoint = net::local::stream_protocol::endpoint;

constexpr std::string_view kLogTarget = "vimo_agent::macos_helper";
constexpr std::size_t kReadChunk = 8192;
// A request line from root may carry clipboard text; an answer is a few dozen bytes, so the
// service reads no more of what a process of the console user sends than this.
constexpr std::size_t kRequestLineLimit = 64 * 1024 * 1024;
constexpr std::size_t kResponseLineLimit = 64 * 1024;

Task<Status> async_write_line(Socket& socket, std::string line) {
  line.push_back('\n');
  auto [ec, written] = co_await net::async_write(socket, net::buffer(line), net::as_tuple(net::use_awaitable));
  if (ec) co_return AgentError::from_io(ec);
  if (written != line.size()) co_return error_from_message("failed to write whole buffer");
  co_return Status();
}

void close_connection(Socket& socket) {
  boost::system::error_code ignored;
  socket.shutdown(Socket::shutdown_send, ignored);
  socket.close(ignored);
}

}  // namespace

// ---- lines -----------------------------------------------------------------------------------

Task<Result<std::optional<std::string>>> LineReader::read_line(Socket& socket) {
  for (;;) {
    auto nl = buffer_.find('\n');
    if (nl != std::string::npos || (ended_ && !buffer_.empty())) {
      std::string line = buffer_.substr(0, nl == std::string::npos ? buffer_.size() : nl);
      buffer_.erase(0, nl == std::string::npos ? buffer_.size() : nl + 1);
      if (nl != std::string::npos && !line.empty() && line.back() == '\r') line.pop_back();
      if (!is_valid_utf8(line)) co_return error_from_message("stream did not contain valid UTF-8");
      co_return std::optional<std::string>(std::move(line));
    }
    if (ended_) co_return std::optional<std::string>();
    if (buffer_.size() > limit_) co_return error_fmt("line longer than {} bytes", limit_);
    std::array<char, kReadChunk> chunk;
    auto [ec, n] = co_await socket.async_read_some(net::buffer(chunk), net::as_tuple(net::use_awaitable));
    if (ec == net::error::eof) {
      ended_ = true;
      continue;
    }
    if (ec) co_return AgentError::from_io(ec);
    buffer_.append(chunk.data(), n);
  }
}

// ---- the helper ------------------------------------------------------------------------------

PermissionState query_permission_state() {
  PermissionState state;
  state.screen_recording = platform::check_screen_capture_permission().ok();
  state.accessibility = frameworks::ax_is_process_trusted();
  state.input_monitoring = state.accessibility;
  state.display_count = static_cast<std::uint32_t>(platform::shareable_display_count());
  return state;
}

HelperResponse handle_helper_request(const HelperRequest& request, std::unordered_set<std::string>& sessions,
                                     const HelperServices& services) {
  struct Visit {
    std::unordered_set<std::string>& sessions;
    const HelperServices& services;
    HelperResponse operator()(const helper::SessionStart& r) {
      sessions.insert(r.session_id);
      return helper::Ack{};
    }
    HelperResponse operator()(const helper::SessionStop& r) {
      sessions.erase(r.session_id);
      return helper::Ack{};
    }
    HelperResponse operator()(const helper::ListDisplays&) { return helper::Displays{}; }
    HelperResponse operator()(const helper::SelectDisplay&) { return helper::Ack{}; }
    HelperResponse operator()(const helper::Input&) { return helper::Ack{}; }
    HelperResponse operator()(const helper::ClipboardSet& r) {
      Status set = services.clipboard_set ? services.clipboard_set(r.text.view())
                                          : Status(error_from_message("no clipboard in this session"));
      if (!set.ok()) return helper::Error{set.error().chain_text()};
      return helper::Ack{};
    }
    HelperResponse operator()(const helper::ClipboardGet&) {
      if (!services.clipboard_get) return helper::Error{"no clipboard in this session"};
      auto text = services.clipboard_get();
      if (!text.ok()) return helper::Error{text.error().chain_text()};
      helper::Clipboard answer;
      if (*text) answer.text = SecretString(std::move(**text));
      return answer;
    }
    HelperResponse operator()(const helper::QueryPermissions&) {
      return helper::Permissions{services.permissions ? services.permissions() : PermissionState{}};
    }
    HelperResponse operator()(const helper::Shutdown&) { return helper::Ack{}; }
  };
  return std::visit(Visit{sessions, services}, request);
}

namespace {

enum class ConnectionEnd { Closed, Shutdown };

// Serves one connection line by line; a read or write failure ends the server.
Task<Result<ConnectionEnd>> serve_connection(Socket& socket, boost::asio::thread_pool& pool,
                                             std::unordered_set<std::string>& sessions,
                                             const HelperServices& services) {
  LineReader reader(kRequestLineLimit);
  for (;;) {
    auto line = co_await reader.read_line(socket);
    if (!line.ok()) co_return std::move(line).error().context("reading helper request");
    if (!*line) co_return ConnectionEnd::Closed;
    if (trim_unicode_space(**line).empty()) continue;
    auto request = parse_helper_request(**line);
    HelperResponse response;
    bool shutdown = false;
    if (!request.ok()) {
      response = helper::Error{"invalid request: " + request.error().text()};
    } else {
      shutdown = std::holds_alternative<helper::Shutdown>(*request);
      const HelperRequest& r = *request;
      auto handle = [&] { return handle_helper_request(r, sessions, services); };
      response = co_await spawn_blocking(pool, handle);
    }
    std::string text = serialize_helper_response(response);
    Status written = co_await async_write_line(socket, std::move(text));
    if (!written.ok()) co_return std::move(written).error().context("writing helper response");
    if (shutdown) co_return ConnectionEnd::Shutdown;
  }
}

}  // namespace

Task<Status> serve_macos_helper(boost::asio::thread_pool& pool, HelperServerOptions options) {
  platform::ActivityToken activity = platform::begin_app_nap_activity("Vimo Agent desktop helper");
  const std::string path = options.socket.string();
  ::unlink(path.c_str());

  auto ex = co_await net::this_coro::executor;
  net::local::stream_protocol::acceptor acceptor(ex);
  boost::system::error_code ec;
  acceptor.open(net::local::stream_protocol(), ec);
  if (!ec) {
    // The socket file is made for its owner only (root, the one client, is not bound by it).
    mode_t previous = ::umask(0177);
    acceptor.bind(Endpoint(path), ec);
    ::umask(previous);
  }
  if (!ec) acceptor.listen(net::socket_base::max_listen_connections, ec);
  if (ec) co_return AgentError::from_io(ec).context(fmt::format("binding helper socket at {}", path));
  VIMO_INFO(kLogTarget, "macOS desktop helper listening", log::dbg("socket", path));

  std::unordered_set<std::string> sessions;
  for (;;) {
    auto [accept_ec, socket] = co_await acceptor.async_accept(net::as_tuple(net::use_awaitable));
    if (accept_ec) co_return AgentError::from_io(accept_ec).context("accepting helper connection");
    // Only the root service is served; any other peer is closed without a byte.
    auto peer = peer_effective_uid(socket.native_handle());
    if (!peer.ok() || *peer != 0) {
      boost::system::error_code ignored;
      socket.close(ignored);
      continue;
    }
    auto served = co_await serve_connection(socket, pool, sessions, options.services);
    if (!served.ok()) co_return std::move(served).error();
    close_connection(socket);
    if (*served == ConnectionEnd::Shutdown) {
      ::unlink(path.c_str());
      acceptor.close(ec);
      co_return Status();
    }
  }
}

Task<Status> serve_macos_helper(Runtime& runtime) {
  HelperServerOptions options;
  options.services.permissions = query_permission_state;
  options.services.clipboard_set = [](std::string_view text) { return platform::set_clipboard_text(text); };
  options.services.clipboard_get = [] { return platform::clipboard_text(); };
  co_return co_await serve_macos_helper(runtime.blocking_pool(), std::move(options));
}

// ---- the service's side ----------------------------------------------------------------------

Task<Result<HelperConnection>> connect_macos_helper(uid_t expected_uid, std::filesystem::path socket_path) {
  constexpr std::string_view kContext = "connecting to macOS desktop helper socket";
  auto ex = co_await net::this_coro::executor;
  Socket socket(ex);
  auto [ec] = co_await socket.async_connect(Endpoint(socket_path.string()), net::as_tuple(net::use_awaitable));
  if (ec) co_return AgentError::from_io(ec).context(std::string(kContext));
  auto peer = peer_effective_uid(socket.native_handle());
  if (!peer.ok()) co_return std::move(peer).error().context(std::string(kContext));
  if (*peer != expected_uid) {
    boost::system::error_code ignored;
    socket.close(ignored);
    co_return error_fmt("the helper socket is served by uid {}, not by the console user's uid {}", *peer, expected_uid)
        .context(std::string(kContext));
  }
  co_return HelperConnection{std::move(socket), LineReader(kResponseLineLimit)};
}

Task<Result<HelperResponse>> helper_request(HelperConnection& connection, const HelperRequest& request) {
  std::string text = serialize_helper_request(request);
  Status written = co_await async_write_line(connection.socket, std::move(text));
  if (!written.ok()) co_return std::move(written).error().context("writing helper request");
  auto line = co_await connection.reader.read_line(connection.socket);
  if (!line.ok()) co_return std::move(line).error().context("reading helper response");
  if (!*line) co_return error_from_message("helper closed the connection without responding");
  auto response = parse_helper_response(**line);
  if (!response.ok()) co_return error_from_message(response.error().text()).context("decoding helper response");
  co_return std::move(*response);
}

Task<Result<HelperResponse>> query_permissions_within(HelperConnection& connection, std::chrono::milliseconds wait) {
  const HelperRequest query = helper::QueryPermissions{};
  Task<Result<HelperResponse>> answer = helper_request(connection, query);
  Task<void> limit = sleep_for(wait);
  auto got = co_await select_either(answer, limit);
  // An answer that came as the time ran out still counts; a round trip cut short does not.
  if (got.index == 0 || (got.first && got.first->ok())) co_return std::move(*got.first);
  co_return error_fmt("macOS desktop helper did not respond to QueryPermissions within {}", duration_text(wait));
}

std::string helper_command_pattern(const std::filesystem::path& agent) {
  std::string pattern = "^";
  for (char c : agent.string()) {
    if (std::string_view(".[]{}()\\*+?^$|").find(c) != std::string_view::npos) pattern.push_back('\\');
    pattern.push_back(c);
  }
  pattern += " ";
  pattern += kSubcommand;
  pattern += "$";
  return pattern;
}

namespace {

Result<std::filesystem::path> agent_path(const HelperLaunchTools& tools) {
  if (tools.agent) return *tools.agent;
  auto exe = current_executable();
  if (!exe.ok()) return std::move(exe).error().context("resolving vimo-agent binary path");
  if (!is_valid_utf8(exe->native())) return error_from_message("agent binary path is not valid UTF-8");
  return std::move(*exe);
}

}  // namespace

bool clear_foreign_socket_entry(const std::filesystem::path& socket, uid_t owner) {
  const std::string name = socket.filename().string();
  if (name.empty() || name == "." || name == "..") return false;
  // The directory is a system one (on the Mac /tmp is root's link to /private/tmp); the entry in
  // it is looked at and removed without following it.
  UniqueFd dir(::open(socket.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dir) return false;
  struct stat st {};
  if (::fstatat(dir.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return false;
  if (st.st_uid == owner) return false;
  if (!S_ISDIR(st.st_mode)) return ::unlinkat(dir.get(), name.c_str(), 0) == 0;
  // A directory may hold anything: it is moved aside, and removed when it is empty.
  auto suffix = random_uuid_hex();
  if (!suffix.ok()) return false;
  const std::string aside = fmt::format(".{}.{}", name, *suffix);
  if (::renameat(dir.get(), name.c_str(), dir.get(), aside.c_str()) != 0) return false;
  (void)::unlinkat(dir.get(), aside.c_str(), AT_REMOVEDIR);
  VIMO_WARN(kLogTarget, "moved a directory planted at the desktop helper's socket path aside",
            log::dbg("socket", socket.string()), log::dbg("moved_to", aside));
  return true;
}

void kill_stale_macos_helpers(const platform::ConsoleUser& user, const HelperLaunchTools& tools) {
  auto agent = agent_path(tools);
  if (agent.ok()) {
    process::Command command = process::Command::captured(
        tools.pkill.string(), {"-u", std::to_string(user.uid), "-f", helper_command_pattern(*agent)});
    (void)process::run_with_limit(command, process::kToolLimit);
  }
  ::unlink(tools.socket.c_str());
}

Status spawn_macos_helper(const platform::ConsoleUser& user, const HelperLaunchTools& tools) {
  VIMO_TRY(std::filesystem::path agent, agent_path(tools));
  // The helper can only replace a socket file of its own user in the shared directory.
  if (clear_foreign_socket_entry(tools.socket, user.uid)) {
    VIMO_WARN(kLogTarget, "removed a desktop helper socket entry another user made",
              log::dbg("socket", tools.socket.string()), log::dbg("console_uid", user.uid));
  }
  process::Command command = process::Command::inherited(
      tools.launchctl.string(),
      {"asuser", std::to_string(user.uid), tools.sudo.string(), "-u", user.name, agent.string(), kSubcommand});
  // Its standard streams are the service's own, so that its log lines join the service's output.
  // The launcher is not waited for here; whether the helper runs shows in its socket.
  command.kill_on_drop = false;
  auto child = process::Child::spawn(command);
  if (!child.ok())
    return std::move(child).error().context(fmt::format("spawning macOS desktop helper for uid {}", user.uid));
  return {};
}

std::optional<platform::ConsoleUser> StartedHelperUser::get() const {
  std::lock_guard lock(mutex_);
  return user_;
}

void StartedHelperUser::set(std::optional<platform::ConsoleUser> user) {
  std::lock_guard lock(mutex_);
  user_ = std::move(user);
}

StartedHelperUser& started_helper_user() {
  static StartedHelperUser record;
  return record;
}

std::string duration_text(std::chrono::milliseconds d) {
  const auto ms = d.count();
  if (ms % 1000 == 0) return fmt::format("{}s", ms / 1000);
  if (ms < 1000) return fmt::format("{}ms", ms);
  std::string s = fmt::format("{}.{:03}", ms / 1000, ms % 1000);
  while (s.back() == '0') s.pop_back();
  return s + "s";
}

RemoteDesktopCapabilities capabilities_from_permissions(const PermissionState& state) {
  RemoteDesktopCapabilities c;
  c.capture_available = state.screen_recording;
  c.input_available = state.accessibility;
  c.clipboard_available = true;
  c.supported_transports = {"webrtc", "webcodecs", "relay"};
  c.display_count = state.display_count;
  c.permissions_granted = state.screen_recording && state.accessibility;
  c.chunked_file_transfer = false;
  c.system_explorer = true;
  c.remote_fs_delete = true;
  if (!state.screen_recording) {
    c.unavailable_reason =
        "macOS Screen Recording permission is not granted to Vimo Agent in the logged-in user's session.";
    c.diagnostic_code = "macos.screen_recording_permission_required";
  } else if (!state.accessibility) {
    c.unavailable_reason =
        "macOS Accessibility permission is not granted to Vimo Agent in the logged-in user's session.";
    c.diagnostic_code = "macos.accessibility_permission_missing";
  }
  return c;
}

namespace {

Task<void> sleep_on(std::chrono::milliseconds d) {
  net::steady_timer timer(co_await net::this_coro::executor, d);
  co_await timer.async_wait(net::as_tuple(net::use_awaitable));
}

// A connection to a running helper of the user: a fresh one when the record names another user or
// the remembered helper no longer answers.
Task<Result<HelperConnection>> reach_helper(boost::asio::thread_pool& pool, StartedHelperUser& started,
                                            const platform::ConsoleUser& user, const ProbeOptions& options) {
  const std::optional<platform::ConsoleUser> last = started.get();
  if (last && last->uid == user.uid) {
    auto existing = co_await connect_macos_helper(user.uid, options.tools.socket);
    if (existing.ok()) co_return std::move(existing);
  } else if (last) {
    const platform::ConsoleUser stale = *last;
    auto kill = [&] { kill_stale_macos_helpers(stale, options.tools); };
    co_await spawn_blocking(pool, kill);
  }
  auto spawn = [&] { return spawn_macos_helper(user, options.tools); };
  Status spawned = co_await spawn_blocking(pool, spawn);
  if (!spawned.ok()) co_return std::move(spawned).error();

  const auto deadline = std::chrono::steady_clock::now() + options.startup;
  for (;;) {
    auto connected = co_await connect_macos_helper(user.uid, options.tools.socket);
    if (connected.ok()) {
      started.set(user);
      co_return std::move(connected);
    }
    if (std::chrono::steady_clock::now() >= deadline) {
      co_return std::move(connected).error().context("timed out waiting for macOS desktop helper to start");
    }
    co_await sleep_on(options.retry);
  }
}

Task<Result<RemoteDesktopCapabilities>> probe(boost::asio::thread_pool& pool, StartedHelperUser& started,
                                              const ProbeOptions& options) {
  auto find = [&] { return platform::find_console_user(options.console); };
  std::optional<platform::ConsoleUser> user = co_await spawn_blocking(pool, find);
  if (!user) co_return error_from_message("no interactive console user signed in");

  auto connection = co_await reach_helper(pool, started, *user, options);
  if (!connection.ok()) co_return std::move(connection).error();
  auto answer = co_await query_permissions_within(*connection, options.answer);
  {
    boost::system::error_code ignored;
    connection->socket.close(ignored);
  }
  if (!answer.ok()) co_return std::move(answer).error();

  if (auto* permissions = std::get_if<helper::Permissions>(&*answer)) {
    if (!permissions->state.screen_recording) {
      VIMO_DEBUG(kLogTarget, "screen_recording not granted; killing helper so next probe picks up TCC changes");
      std::optional<platform::ConsoleUser> again = co_await spawn_blocking(pool, find);
      if (again) {
        const platform::ConsoleUser stale = *again;
        auto kill = [&] { kill_stale_macos_helpers(stale, options.tools); };
        co_await spawn_blocking(pool, kill);
        started.set(std::nullopt);
      }
    }
    co_return capabilities_from_permissions(permissions->state);
  }
  if (auto* error = std::get_if<helper::Error>(&*answer)) co_return error_from_message(error->message);
  co_return error_fmt("unexpected macOS helper capability response: {}", text::text_form(*answer));
}

}  // namespace

Task<RemoteDesktopCapabilities> probe_macos_helper_capabilities(boost::asio::thread_pool& pool,
                                                                StartedHelperUser& started,
                                                                const ProbeOptions& options) {
  auto result = co_await probe(pool, started, options);
  if (result.ok()) co_return std::move(*result);
  co_return unavailable_capabilities(result.error().chain_text());
}

namespace {

class MacDesktopHelpers final : public DesktopHelpers {
 public:
  MacDesktopHelpers(boost::asio::thread_pool& pool, ProbeOptions options)
      : pool_(pool), options_(std::move(options)), fallback_(default_desktop_helpers()) {}

  Task<RemoteDesktopCapabilities> probe_macos_helper_capabilities() override {
    co_return co_await macos_helper::probe_macos_helper_capabilities(pool_, started_helper_user(), options_);
  }

  void kill_helper_after(const boost::asio::any_io_executor& ex, std::shared_ptr<HelperProcessHandle> process,
                         std::chrono::steady_clock::duration delay) override {
    fallback_->kill_helper_after(ex, std::move(process), delay);
  }

 private:
  boost::asio::thread_pool& pool_;
  ProbeOptions options_;
  std::shared_ptr<DesktopHelpers> fallback_;
};

}  // namespace

std::shared_ptr<DesktopHelpers> macos_desktop_helpers(boost::asio::thread_pool& pool, ProbeOptions options) {
  return std::make_shared<MacDesktopHelpers>(pool, std::move(options));
}

}  // namespace vimo::macos_helper
