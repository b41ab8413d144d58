#include "src/service/session.h"

#include <algorithm>
#include <array>
#include <optional>
#include <random>
#include <variant>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "shared/base/secret_string.h"
#include "src/admin/file_transfer_state.h"
#include "src/base/async_sync.h"
#include "src/base/run_on.h"
#include "src/base/version.h"
#include "src/logging/logging.h"
#include "src/logging/run_log_target.h"
#include "src/logging/server_text.h"
#include "src/net/agent_sender.h"
#include "src/remote_desktop/remote_desktop_sessions.h"
#include "src/service/adhoc_state.h"
#include "src/service/command_context.h"
#include "src/service/deadline_receive.h"
#include "src/service/discovery_jobs.h"
#include "src/service/dispatch.h"
#include "src/service/forwarder.h"
#include "src/service/periodic_reports.h"
#include "src/service/report_timers.h"
#include "src/service/terminal_sessions.h"

namespace vimo {

namespace net = boost::asio;

namespace {

using Clock = JitteredInterval::Clock;

// Room for the whole text of a hello, so that its buffer never grows (a grown buffer would leave a
// copy of the credential behind in the memory it gave up): the member names and numbers, plus every
// text at its longest escaped form (six bytes per input byte).
std::size_t hello_room(const agent::Hello& hello) {
  std::size_t texts =
      hello.device_token.size() + hello.agent_version.size() + hello.build_id.size() + hello.device_id.size();
  const auto& caps = hello.capabilities;
  for (const auto& t : caps.supported_transports) texts += t.size() + 3;
  if (caps.unavailable_reason) texts += caps.unavailable_reason->size();
  if (caps.diagnostic_code) texts += caps.diagnostic_code->size();
  return 1024 + 6 * texts;
}

// Overwrites every byte of the writer's room.
void wipe(json::JsonWriter& writer) {
  if (writer.capacity() > 0) secure_zero(const_cast<char*>(writer.view().data()), writer.capacity());
  writer.clear();
}

// What the reader task hands the session. `read` marks a frame the reader read (or its word on
// how the stream ended), as against a control frame met during a read.
struct FrameEvent {
  enum class Kind { Frame, End, Failed };
  Kind kind = Kind::Frame;
  ServerFrame frame;
  std::string error;
  bool read = true;
};

// Room for the frame read ahead of the session and for control frames (control frames beyond it
// are dropped: any one of them moves the watchdog as well as several).
constexpr std::size_t kFrameQueueCapacity = 4;

// Runs on the connection's strand: reads frames until the stream ends or fails, one frame after
// each permit. The session gives a permit when it starts handling a frame, so the reader is at
// most one frame ahead of the one being handled.
Task<void> read_frames(std::shared_ptr<ServerConnection> conn, QueueSender<FrameEvent> frames,
                       QueueReceiver<char> permits) {
  auto control = std::make_shared<QueueSender<FrameEvent>>(frames);
  conn->on_control_frame([control](ServerFrame f) {
    (void)control->try_send(FrameEvent{FrameEvent::Kind::Frame, std::move(f), {}, false});
  });
  while (co_await permits.receive()) {
    auto r = co_await conn->read();
    if (!r.ok()) {
      FrameEvent failed{FrameEvent::Kind::Failed, {}, r.error().chain_text()};
      (void)co_await frames.send(std::move(failed));
      break;
    }
    if (!*r) {
      FrameEvent end{FrameEvent::Kind::End, {}, {}};
      (void)co_await frames.send(std::move(end));
      break;
    }
    FrameEvent frame{FrameEvent::Kind::Frame, std::move(**r), {}};
    if (!(co_await frames.send(std::move(frame))).ok()) break;
  }
  conn->on_control_frame([](ServerFrame) {});
}

Task<Status> write_text_now(std::shared_ptr<ServerConnection> conn, std::shared_ptr<json::JsonWriter> json) {
  co_return co_await conn->write_text(json->view());
}

// Writes one text frame from outside the connection's strand.
Task<Status> write_on(std::shared_ptr<ServerConnection> conn, std::shared_ptr<json::JsonWriter> json) {
  auto strand = conn->strand();
  co_return co_await run_on(strand, write_text_now(std::move(conn), std::move(json)));
}

// What the session waits for: the watchdog running out, a periodic report falling due, a frame
// (or the reader's word on how the stream ended), or the reader gone without one.
struct WatchdogExpired {};
enum class Report { Heartbeat, Telemetry, Inventory, PatchScan };
struct ReportDue {
  Report report;
};
struct StreamEnded {};
using Event = std::variant<WatchdogExpired, ReportDue, FrameEvent, StreamEnded>;

class Session {
 public:
  Session(std::string server_url, std::filesystem::path config_path, const AgentConfig& config, SessionEnv& env)
      : server_url_(std::move(server_url)), config_path_(std::move(config_path)), config_(config), env_(env) {}

  Task<Status> run() {
    const auto& t = env_.timings;
    ConnectOptions options;
    options.timeout_secs = static_cast<std::uint64_t>(t.in_units(t.connect_timeout));
    options.time_unit = t.time_unit;
    options.tls_config = env_.tls_config;
    auto opened = co_await open_server_connection(server_url_, options);
    if (!opened.ok()) co_return std::move(opened).error();
    conn_ = *opened;
    // From here on the session runs on the connection's strand, with its reader, its forwarder
    // and the tasks its handlers start: a frame goes from the socket through the dispatcher
    // without changing threads.
    Task<Status> connected = run_connected();
    co_return co_await run_on(conn_->strand(), std::move(connected));
  }

 private:
  Task<Status> run_connected() {
    VIMO_CO_CHECK(co_await greet());
    co_await start_up();
    Status result = co_await serve();
    co_await teardown();
    co_return result;
  }

  // Writes one report of the greeting as a text frame.
  Task<Status> write_greeting_message(const AgentMessage& message) {
    auto payload = std::make_shared<json::JsonWriter>(128);
    serialize_agent_message(message, *payload);
    co_return co_await write_on(conn_, payload);
  }

  // The hello is the device's only credential on the connection: the copy of the token inside
  // the message wipes itself, and the frame's text is wiped once it has been written.
  Task<Status> write_hello(const RemoteDesktopCapabilities& caps) {
    AgentMessage message = agent::Hello{.device_token = config_.device_token,
                                        .agent_version = kAgentVersion,
                                        .build_id = kBuildId,
                                        .device_id = config_.device_id,
                                        .capabilities = caps,
                                        .network_discovery_protocol_version = kNetworkDiscoveryProtocolVersion,
                                        .envelope = Envelope::now()};
    auto payload = std::make_shared<json::JsonWriter>(hello_room(std::get<agent::Hello>(message)));
    serialize_agent_message(message, *payload);
    message = AgentMessage();  // the token copy goes now
    Status written = co_await write_on(conn_, payload);
    wipe(*payload);
    co_return written;
  }

  // (Arguments of coroutine calls are named values throughout: see the note at `spawn_blocking`.)
  Task<Status> greet() {
    RemoteDesktopCapabilities caps = co_await env_.desktop->probe_macos_helper_capabilities();
    VIMO_CO_CHECK(co_await write_hello(caps));
    // The greeting's reports are collected in turn, each written before the next is collected.
    AgentMessage inventory = co_await build_inventory_report(config_.device_id, env_.inventory, env_.blocking);
    VIMO_CO_CHECK(co_await write_greeting_message(inventory));
    AgentMessage users = co_await build_os_users_report(config_.device_id, env_.inventory, env_.blocking);
    VIMO_CO_CHECK(co_await write_greeting_message(users));
    AgentMessage scan = co_await build_patch_scan_report(config_.device_id, env_.inventory, env_.blocking);
    VIMO_CO_CHECK(co_await write_greeting_message(scan));
    co_return Status();
  }

  AgentMessage build_heartbeat() {
    return agent::Heartbeat{.device_id = config_.device_id,
                            .build_id = kBuildId,
                            .uptime_secs = uptime_secs(std::chrono::system_clock::now(), env_.inventory->boot_time()),
                            .envelope = Envelope::now()};
  }

  // The session's features, in the order the teardown ends them.
  void register_features() {
    features_.add(std::make_shared<FileTransfers>(env_.blocking));
    features_.add(std::make_shared<RemoteDesktopSessions>(
        env_.helper_launcher, env_.desktop, RemoteDesktopSettings{.send_limit = env_.timings.helper_send_limit}));
    features_.add(std::make_shared<DiscoveryJobs>());
    adhoc_ = features_.add(std::make_shared<AdhocState>(config_.support_mode == SupportMode::AdHoc, env_.banner));
    features_.add(std::make_shared<TerminalSessions>());
  }

  Task<void> start_up() {
    const auto& t = env_.timings;
    auto ex = co_await net::this_coro::executor;
    executor_ = ex;
    register_features();
    auto [tx, rx] = make_agent_queue();
    sender_ = std::move(tx);
    sender_.set_room_deadline(room_);
    commands_.emplace(CommandContext{.origin = {config_, config_path_, server_url_},
                                     .storage = env_.storage,
                                     .sender = sender_,
                                     .heartbeat = heartbeat_,
                                     .adhoc_mode = *adhoc_->mode,
                                     .features = features_,
                                     .self = *env_.self,
                                     .blocking = env_.blocking,
                                     .inventory = env_.inventory});
    env_.inventory->start_resume_patch_queue(ex, config_.device_id, sender_);
    collections_.emplace(config_.device_id, env_.inventory, env_.blocking, std::make_shared<ReportOutlet>(sender_));

    ForwarderInputs inputs;
    inputs.sink = conn_;
    inputs.queue = std::move(rx);
    inputs.features = features_;
    inputs.adhoc = adhoc_;
    inputs.ping_interval = t.ping;
    forwarder_ = TaskHandle::spawn_on(conn_->strand(), websocket_forwarder(std::move(inputs)));

    if (env_.end_request) env_.end_request->attach(sender_, adhoc_->mode);
    capability_watcher_ =
        TaskHandle::spawn(ex, watch_macos_capabilities(sender_, config_.device_id, env_.desktop, t.capability_poll));

    auto [ftx, frx] = make_queue<FrameEvent>(kFrameQueueCapacity);
    frames_ = std::move(frx);
    auto [ptx, prx] = make_queue<char>(1);
    permits_ = std::move(ptx);
    (void)permits_.try_send('r');  // the first frame
    frame_wait_.emplace(conn_->strand());
    reader_ = TaskHandle::spawn_on(conn_->strand(), read_frames(conn_, std::move(ftx), std::move(prx)));

    const auto now = Clock::now();
    const auto delays = report_first_delays(config_.device_id);
    // A report's own timer setting, or its documented timer phased for this device.
    auto timer = [&](const std::optional<SessionTimings::ReportTimer>& set, std::uint64_t first_delay_secs,
                     std::uint64_t period_secs) {
      if (set) return JitteredInterval(now, set->first_delay, set->period);
      return jittered_interval(first_delay_secs, period_secs, t.time_unit, now);
    };
    heartbeat_.time_unit = t.time_unit;
    heartbeat_.current_secs = kHeartbeatPeriodSecs;
    heartbeat_.timer = timer(t.heartbeat_timer, delays.heartbeat, kHeartbeatPeriodSecs);
    telemetry_ = timer(t.telemetry_timer, delays.telemetry, kTelemetryPeriodSecs);
    inventory_ = timer(t.inventory_timer, delays.inventory, kInventoryPeriodSecs);
    patch_scan_ = timer(t.patch_scan_timer, delays.patch_scan, kPatchScanPeriodSecs);
    move_watchdog(now + t.watchdog);
    if (env_.on_running) env_.on_running(features_, sender_);
  }

  // Handles one event after the other until one ends the session. A wait for room in the
  // outgoing queue that reached the liveness deadline ends it as the watchdog does: the server
  // has stopped reading, and nothing it sends is heard any more.
  Task<Status> serve() {
    while (true) {
      Event event = co_await next_event();
      std::optional<Status> ended = co_await handle(std::move(event));
      if (room_->passed()) co_return watchdog_expired();
      if (ended) co_return std::move(*ended);
    }
  }

  // The liveness deadline, which also ends every wait for room in the outgoing queue.
  void move_watchdog(Clock::time_point at) {
    watchdog_ = at;
    room_->set(at);
  }

  enum Source { kWatchdog, kHeartbeat, kTelemetry, kInventory, kPatchScan, kFrame, kSourceCount };

  // Waits until a source is ready. When several are, they are looked at in a rotating order that
  // starts at random, so that none starves the others.
  Task<Event> next_event() {
    while (true) {
      if (!pending_) pending_ = frames_.try_receive();
      const auto now = Clock::now();
      std::array<bool, kSourceCount> ready{};
      ready[kWatchdog] = now >= watchdog_;
      ready[kHeartbeat] = heartbeat_.timer.due(now);
      ready[kTelemetry] = telemetry_.due(now);
      ready[kInventory] = inventory_.due(now);
      ready[kPatchScan] = patch_scan_.due(now);
      ready[kFrame] = pending_.has_value();
      if (std::find(ready.begin(), ready.end(), true) != ready.end()) {
        const int start = static_cast<int>(rng_() % kSourceCount);
        for (int k = 0; k < kSourceCount; ++k) {
          const int i = (start + k) % kSourceCount;
          if (ready[i]) co_return event_of(static_cast<Source>(i));
        }
      }
      const auto next = std::min({watchdog_, heartbeat_.timer.deadline(), telemetry_.deadline(), inventory_.deadline(),
                                  patch_scan_.deadline()});
      auto received = co_await frame_wait_->receive(frames_, next);
      // The reader always reports how the stream ended before it goes.
      if (std::holds_alternative<QueueEnded>(received)) co_return StreamEnded{};
      if (auto* frame = std::get_if<FrameEvent>(&received)) pending_ = std::move(*frame);
    }
  }

  Event event_of(Source source) {
    switch (source) {
      case kWatchdog:
        return WatchdogExpired{};
      case kHeartbeat:
        return ReportDue{Report::Heartbeat};
      case kTelemetry:
        return ReportDue{Report::Telemetry};
      case kInventory:
        return ReportDue{Report::Inventory};
      case kPatchScan:
        return ReportDue{Report::PatchScan};
      default: {
        FrameEvent event = std::move(*pending_);
        pending_.reset();
        // The reader may read the next frame while this one is handled.
        if (event.read) (void)permits_.try_send('r');
        return event;
      }
    }
  }

  // What the event ends the session with; none while the session goes on.
  Task<std::optional<Status>> handle(Event event) {
    if (std::holds_alternative<WatchdogExpired>(event)) co_return watchdog_expired();
    if (std::holds_alternative<StreamEnded>(event)) co_return Status();
    if (auto* due = std::get_if<ReportDue>(&event)) co_return co_await send_report(due->report);
    co_return co_await handle_frame(std::move(std::get<FrameEvent>(event)));
  }

  Status watchdog_expired() {
    const auto secs = env_.timings.in_units(env_.timings.watchdog);
    VIMO_WARN(kRunLogTarget, "server stopped responding to WebSocket pings; reconnecting",
              log::dbg("timeout_secs", secs));
    return error_fmt("server did not respond to WebSocket pings for {}s", secs);
  }

  // The heartbeat is queued here; a closed queue ends the session cleanly. The collections run as
  // tasks of their own that queue their reports (a closed queue then ends the task, and the
  // session ends with the next heartbeat or the stream's end).
  Task<std::optional<Status>> send_report(Report report) {
    const auto now = Clock::now();
    switch (report) {
      case Report::Heartbeat: {
        heartbeat_.timer.take(now);
        AgentMessage heartbeat = build_heartbeat();
        if (!(co_await sender_.send(std::move(heartbeat))).ok()) co_return Status();
        break;
      }
      case Report::Telemetry:
        telemetry_.take(now);
        start_collection(Collection::Telemetry);
        break;
      case Report::Inventory:
        inventory_.take(now);
        start_collection(Collection::Inventory);
        break;
      case Report::PatchScan:
        patch_scan_.take(now);
        start_collection(Collection::PatchScan);
        break;
    }
    co_return std::nullopt;
  }

  void start_collection(Collection which) { (void)collections_->start(which, executor_); }

  // A frame moves the watchdog, whatever its handler made of it; only a rejection ends the
  // session.
  Task<std::optional<Status>> handle_frame(FrameEvent event) {
    if (event.kind == FrameEvent::Kind::End) co_return Status();
    if (event.kind == FrameEvent::Kind::Failed) {
      VIMO_WARN(kRunLogTarget, "WS error", log::server_disp("error", event.error));
      co_return AgentError::from_source(event.error).context("WebSocket transport failed");
    }
    Status handled = co_await handle_server_message(std::move(event.frame), *commands_);
    if (!handled.ok()) {
      if (find_server_rejected(handled.error()) != nullptr) co_return handled;
      VIMO_WARN_LIMITED(kRunLogTarget, "server message handler failed",
                        log::server_disp("error", handled.error().plain_text()));
    }
    move_watchdog(Clock::now() + env_.timings.watchdog);
    co_return std::nullopt;
  }

  Task<void> teardown() {
    const auto& t = env_.timings;
    // 1-4. The features, in registration order: unfinished uploads lose their partial files,
    // remote helpers are closed and killed, discovery jobs are cancelled, the banner shows no
    // operator any more.
    co_await features_.shutdown(t);

    // 5. The session's senders go: its own, the collections', the capability watcher's and the
    // end-request link's.
    if (collections_) collections_->stop();
    capability_watcher_.abort();
    if (env_.end_request) env_.end_request->detach();
    sender_.reset();
    (void)co_await capability_watcher_.wait_for(t.forwarder_grace);

    // 6. The forwarder ends once the queue closes; it gets a short grace, then is aborted.
    if (!co_await forwarder_.wait_for(t.forwarder_grace)) {
      VIMO_WARN(
          kRunLogTarget, "WebSocket forwarder did not stop after connection loss; aborting it so reconnect can proceed",
          log::disp(
              "grace",
              fmt::format("{}ms", std::chrono::duration_cast<std::chrono::milliseconds>(t.forwarder_grace).count())));
      forwarder_.abort();
      // A write the server never reads ends only with the transport.
      conn_->close_transport();
      co_await forwarder_.wait();
    }

    // 7. The connection is dropped (no close frame).
    frames_.reset();
    permits_.reset();
    conn_->close_transport();
    reader_.abort();
    co_await reader_.wait();
    frame_wait_.reset();
  }

  std::string server_url_;
  std::filesystem::path config_path_;
  const AgentConfig& config_;
  SessionEnv& env_;

  std::shared_ptr<ServerConnection> conn_;
  SessionFeatures features_;
  std::shared_ptr<AdhocState> adhoc_;
  AgentSender sender_;
  std::optional<CommandContext> commands_;
  std::optional<PeriodicCollections> collections_;
  net::any_io_executor executor_;
  TaskHandle forwarder_;
  TaskHandle capability_watcher_;
  TaskHandle reader_;
  QueueReceiver<FrameEvent> frames_;
  QueueSender<char> permits_;
  std::optional<DeadlineReceiver<FrameEvent>> frame_wait_;
  std::optional<FrameEvent> pending_;
  std::minstd_rand rng_{std::random_device{}()};
  HeartbeatTimer heartbeat_;
  JitteredInterval telemetry_;
  JitteredInterval inventory_;
  JitteredInterval patch_scan_;
  Clock::time_point watchdog_{};
  std::shared_ptr<RoomDeadline> room_ = std::make_shared<RoomDeadline>();
};

}  // namespace

Task<Status> run_server_session(std::string server_url, std::filesystem::path config_path, const AgentConfig& config,
                                SessionEnv& env) {
  Session session(std::move(server_url), std::move(config_path), config, env);
  co_return co_await session.run();
}

}  // namespace vimo
