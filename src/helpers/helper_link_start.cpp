#include "src/helpers/helper_link_start.h"

#include <optional>
#include <utility>
#include <variant>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "src/base/async_sync.h"
#include "src/base/select.h"
#include "src/base/unicode_space.h"
#include "src/helpers/helper_link.h"
#include "src/logging/logging.h"

namespace vimo::helpers {

namespace {

constexpr std::string_view kLogTarget = "vimo_agent::run";
// The token is 64 characters; a first line longer than this is no token.
constexpr std::size_t kMaxAuthLineBytes = 256;

using tcp = boost::asio::ip::tcp;

struct StartedLink {
  std::unique_ptr<HelperProcessHandle> process;
  QueueSender<ServerMessage> commands;
  std::shared_ptr<std::atomic<bool>> displaced;
};

std::string short_duration(std::chrono::steady_clock::duration d) {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
  if (ms % 1000 == 0) return fmt::format("{}s", ms / 1000);
  return fmt::format("{}ms", ms);
}

std::string_view close_reason_name(RemoteDesktopCloseReason reason) {
  switch (reason) {
    case RemoteDesktopCloseReason::OperatorClosed:
      return "OperatorClosed";
    case RemoteDesktopCloseReason::AgentClosed:
      return "AgentClosed";
    case RemoteDesktopCloseReason::AgentDisconnected:
      return "AgentDisconnected";
    case RemoteDesktopCloseReason::ServerShutdown:
      return "ServerShutdown";
    case RemoteDesktopCloseReason::ProtocolError:
      return "ProtocolError";
    case RemoteDesktopCloseReason::Timeout:
      return "Timeout";
    case RemoteDesktopCloseReason::CodecNegotiationFailed:
      return "CodecNegotiationFailed";
    case RemoteDesktopCloseReason::IceFailed:
      return "IceFailed";
  }
  return "AgentClosed";
}

Task<Result<tcp::socket>> accept_one(tcp::acceptor& acceptor) {
  boost::system::error_code ec;
  tcp::socket socket = co_await acceptor.async_accept(boost::asio::redirect_error(boost::asio::use_awaitable, ec));
  if (ec) co_return AgentError::from_io(ec);
  co_return std::move(socket);
}

// One less start under way for the session; with none left its parked records go. Called with
// `pending_closes` and `pending_ice_candidates` held.
Task<void> end_start(RemoteDesktopState& r, const std::string& session_id,
                     std::unordered_map<std::string, RemoteDesktopCloseReason>& closes,
                     std::unordered_map<std::string, std::vector<PendingIceCandidate>>& ice) {
  auto starting = co_await r.starting.lock();
  auto it = starting->find(session_id);
  if (it != starting->end() && --it->second > 0) co_return;
  if (it != starting->end()) starting->erase(it);
  closes.erase(session_id);
  ice.erase(session_id);
}

// Registers the started helper for the session's commands, or, when a close came during the
// start, hands the helper that close instead; then replays the parked candidates.
Task<void> finish_helper_start(const HelperStartContext& ctx, const std::string& session_id, StartedLink link) {
  RemoteDesktopState& r = *ctx.registries;
  std::shared_ptr<HelperProcessHandle> process(std::move(link.process));
  std::optional<RemoteDesktopCloseReason> parked;
  std::vector<PendingIceCandidate> candidates;
  std::optional<HelperHandle> displaced;
  HelperHandle started{std::move(link.commands), process, link.displaced};
  {
    auto closes = co_await r.pending_closes.lock();
    auto ice = co_await r.pending_ice_candidates.lock();
    if (auto node = closes->extract(session_id); !node.empty()) parked = node.mapped();
    if (auto node = ice->extract(session_id); !node.empty()) candidates = std::move(node.mapped());
    if (!parked) {
      auto links = co_await r.helper_links.lock();
      auto [it, inserted] = links->try_emplace(session_id, started);
      if (!inserted) {
        displaced.emplace(std::move(it->second));
        it->second = started;
      }
    }
    co_await end_start(r, session_id, *closes, *ice);
  }
  auto ex = co_await boost::asio::this_coro::executor;
  if (parked) {
    VIMO_INFO(kLogTarget, "helper finished starting after close request; forwarding pending close",
              log::dbg("session_id", session_id), log::disp("reason", close_reason_name(*parked)));
    r.kill_helper_after(ex, process, ctx.timings.close_kill_delay);
    ServerMessage close = server::RemoteDesktopClose{.session_id = session_id, .reason = *parked};
    (void)co_await forward_to_helper(started, session_id, std::move(close), Overflow::Wait, ctx.timings.send_limit);
    co_return;
  }
  if (displaced) {
    // Its reader must not report the session closed: the session now lives in the new helper.
    displaced->displaced->store(true);
    std::shared_ptr<HelperProcessHandle> old = displaced->process;
    auto kill = [old] {
      if (old) old->kill_and_wait();
    };
    co_await spawn_blocking(*ctx.blocking, kill);
  }
  if (!candidates.empty()) {
    VIMO_INFO(kLogTarget, "replaying ICE candidates buffered while helper was starting",
              log::dbg("session_id", session_id), log::dbg("count", candidates.size()));
    for (auto& c : candidates) {
      ServerMessage ice = server::RemoteDesktopIce{.session_id = session_id,
                                                   .candidate = std::move(c.candidate),
                                                   .sdp_mid = std::move(c.sdp_mid),
                                                   .sdp_m_line_index = c.sdp_m_line_index};
      (void)co_await forward_to_helper(started, session_id, std::move(ice), Overflow::Wait, ctx.timings.send_limit);
    }
  }
}

Task<void> forget_failed_start(const HelperStartContext& ctx, const std::string& session_id) {
  RemoteDesktopState& r = *ctx.registries;
  auto closes = co_await r.pending_closes.lock();
  auto ice = co_await r.pending_ice_candidates.lock();
  co_await end_start(r, session_id, *closes, *ice);
}

// Starts the link's tasks on the connection once the first line is written.
void start_link_tasks(const boost::asio::any_io_executor& ex, const HelperStartContext& ctx,
                      const std::string& session_id, HelperTransport transport, LineSource lines, WriteHalf out,
                      QueueReceiver<ServerMessage> commands, std::shared_ptr<std::atomic<bool>> displaced) {
  LineReaderInputs reader;
  reader.transport = transport;
  reader.device_id = ctx.device_id;
  reader.session_id = session_id;
  reader.sender = ctx.sender;
  reader.adhoc_mode = ctx.adhoc_mode;
  reader.displaced = std::move(displaced);
  if (transport != HelperTransport::WebRtc) {
    SessionLoopInputs loop;
    loop.device_id = ctx.device_id;
    loop.session_id = session_id;
    loop.tracker = new_session_state_tracker(2, 10);
    loop.sender = ctx.sender;
    loop.period = ctx.timings.diagnostics_period;
    auto [stop_tx, stop_rx] = make_watch<bool>(false);
    loop.stop = std::move(stop_rx);
    reader.session_state = loop.tracker.shared;
    reader.stop_loop.emplace(std::move(stop_tx));
    Task<void> loop_task = helper_session_loop(std::move(loop));
    boost::asio::co_spawn(ex, std::move(loop_task), boost::asio::detached);
  }
  Task<void> writer_task = helper_line_writer(std::move(commands), std::move(out));
  boost::asio::co_spawn(ex, std::move(writer_task), boost::asio::detached);
  Task<void> reader_task = helper_line_reader(std::move(lines), std::move(reader));
  boost::asio::co_spawn(ex, std::move(reader_task), boost::asio::detached);
}

// Everything from the listener to the running link. Whatever fails releases what was made so
// far: a helper already launched is killed with its process group.
Task<Result<StartedLink>> start_link(const HelperStartContext& ctx, const std::string& session_id,
                                     const ServerMessage& first, HelperTransport transport) {
  auto ex = co_await boost::asio::this_coro::executor;
  tcp::acceptor acceptor(ex);
  boost::system::error_code ec;
  const tcp::endpoint loopback(boost::asio::ip::address_v4::loopback(), 0);
  acceptor.open(loopback.protocol(), ec);
  if (!ec) acceptor.bind(loopback, ec);
  if (!ec) acceptor.listen(1, ec);
  if (ec) co_return AgentError::from_io(ec).context("binding helper loopback listener");
  const tcp::endpoint local = acceptor.local_endpoint(ec);
  if (ec) co_return AgentError::from_io(ec);

  auto token = helper_auth_token();
  if (!token.ok()) co_return std::move(token).error().context("making helper auth token");

  std::string device_id = ctx.device_id;
  SecretString token_copy = *token;
  std::shared_ptr<const HelperLaunchOptions> launch = ctx.launch;
  auto spawned = co_await join_helper_spawn(*ctx.blocking, std::move(device_id), std::move(token_copy), local.port(),
                                            std::move(launch));
  if (!spawned.ok()) co_return std::move(spawned).error().context("spawning remote-desktop helper process");
  std::unique_ptr<HelperProcessHandle> process = std::move(spawned).value();
  process->reap_on(*ctx.blocking);

  Task<Result<tcp::socket>> accept = accept_one(acceptor);
  Task<void> connect_limit = sleep_for(ctx.timings.connect);
  auto accepted = co_await select_either(accept, connect_limit);
  if (accepted.index == 1 || !accepted.first) {
    co_return error_from_message(
        fmt::format("helper did not connect back within {}", short_duration(ctx.timings.connect)));
  }
  if (!accepted.first->ok()) co_return std::move(*accepted.first).error().context("accepting helper connection");
  auto halves = split_connection(std::move(*accepted.first).value());
  if (!halves.ok()) co_return std::move(halves).error().context("accepting helper connection");
  LineSource lines = std::move(halves->first);
  WriteHalf out = std::move(halves->second);

  Task<LineRead> auth = lines.next_line(kMaxAuthLineBytes);
  Task<void> auth_limit = sleep_for(ctx.timings.authenticate);
  auto authed = co_await select_either(auth, auth_limit);
  if (authed.index == 1 || !authed.first) co_return error_from_message("helper did not authenticate in time");
  LineRead& line = *authed.first;
  if (std::holds_alternative<EndOfStream>(line)) co_return error_from_message("helper closed before authenticating");
  if (std::holds_alternative<LineTooLong>(line)) co_return error_from_message("helper sent an invalid auth token");
  if (auto* failure = std::get_if<AgentError>(&line)) {
    co_return std::move(*failure).context("reading helper auth line");
  }
  {
    std::string& text = std::get<std::string>(line);
    const SecretString sent(trim_unicode_space(text));
    secure_zero(text.data(), text.size());
    // Compared in constant time.
    if (!(sent == *token)) co_return error_from_message("helper sent an invalid auth token");
  }

  std::string request;
  serialize_server_message(first, request);
  request += '\n';
  Status written = co_await out.write_all(request);
  if (!written.ok()) co_return std::move(written).error().context("sending request to helper");

  auto [commands, commands_rx] = make_queue<ServerMessage>(kHelperLinkCapacity);
  auto displaced = std::make_shared<std::atomic<bool>>(false);
  start_link_tasks(ex, ctx, session_id, transport, std::move(lines), std::move(out), std::move(commands_rx), displaced);
  co_return StartedLink{std::move(process), std::move(commands), std::move(displaced)};
}

// The common body of the three starts.
Task<void> run_start(HelperStartContext ctx, std::string session_id, ServerMessage first, HelperTransport transport) {
  auto started = co_await start_link(ctx, session_id, first, transport);
  if (started.ok()) {
    if (transport == HelperTransport::WebCodecs) {
      VIMO_INFO(kLogTarget, "WebCodecs console-session helper started", log::dbg("session_id", session_id));
    }
    StartedLink link = std::move(started).value();
    co_await finish_helper_start(ctx, session_id, std::move(link));
    co_return;
  }
  const AgentError& failure = started.error();
  switch (transport) {
    case HelperTransport::WebCodecs:
      VIMO_ERROR(kLogTarget, "console-session WebCodecs helper failed to start", log::dbg("session_id", session_id),
                 log::error_field(failure));
      break;
    case HelperTransport::WebRtc:
      VIMO_ERROR(kLogTarget, "console-session helper failed to start", log::error_field(failure));
      break;
    case HelperTransport::Relay:
      VIMO_ERROR(kLogTarget, "console-session relay helper failed to start", log::error_field(failure));
      break;
  }
  co_await forget_failed_start(ctx, session_id);
  AgentMessage closed = agent::RemoteDesktopClosed{.device_id = ctx.device_id,
                                                   .session_id = session_id,
                                                   .reason = RemoteDesktopCloseReason::AgentClosed,
                                                   .detail = failure.chain_text(),
                                                   .envelope = Envelope::now()};
  auto sent = co_await ctx.sender.send(std::move(closed));
  (void)sent;
}

}  // namespace

Task<void> begin_helper_start(RemoteDesktopState& registries, const std::string& session_id) {
  auto starting = co_await registries.starting.lock();
  ++(*starting)[session_id];
}

Task<void> start_helper_session(HelperStartContext ctx, server::RemoteDesktopWebCodecsRequest request) {
  VIMO_DEBUG(kLogTarget, "spawning WebCodecs console-session helper", log::dbg("session_id", request.session_id));
  std::string session_id = request.session_id;
  request.operator_name.reset();
  request.linux_capture_backend = LinuxCaptureBackend::Auto;
  ServerMessage first = std::move(request);
  co_await run_start(std::move(ctx), std::move(session_id), std::move(first), HelperTransport::WebCodecs);
}

Task<void> start_webrtc_helper_session(HelperStartContext ctx, server::RemoteDesktopRequest request) {
  std::string session_id = request.session_id;
  request.operator_name.reset();
  request.linux_capture_backend = LinuxCaptureBackend::Auto;
  ServerMessage first = std::move(request);
  co_await run_start(std::move(ctx), std::move(session_id), std::move(first), HelperTransport::WebRtc);
}

Task<void> start_relay_helper_session(HelperStartContext ctx, server::RemoteDesktopRelayRequest request) {
  std::string session_id = request.session_id;
  request.operator_name.reset();
  request.linux_capture_backend = LinuxCaptureBackend::Auto;
  ServerMessage first = std::move(request);
  co_await run_start(std::move(ctx), std::move(session_id), std::move(first), HelperTransport::Relay);
}

}  // namespace vimo::helpers
