#include "src/service/session.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <array>
#include <random>

#include "shared/base/secret_string.h"

#include "src/net/agent_sender.h"
#include "src/base/async_sync.h"
#include "src/service/dispatch.h"
#include "src/service/forwarder.h"
#include "src/logging/logging.h"
#include "src/service/report_timers.h"
#include "src/service/session_registries.h"

namespace vimo {

namespace net = boost::asio;

namespace {

constexpr std::string_view kLogTarget = "vimo_agent::run";
using Clock = JitteredInterval::Clock;

// Room for the whole text of a hello, so that its buffer never grows (a grown buffer would leave a
// copy of the credential behind in the memory it gave up): the member names and numbers, plus every
// text at its longest escaped form (six bytes per input byte).
std::size_t hello_room(const agent::Hello& hello) {
  std::size_t texts = hello.device_token.size() + hello.agent_version.size() + hello.build_id.size() +
                      hello.device_id.size();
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

// What the reader task hands the session.
struct FrameEvent {
  enum class Kind { Frame, End, Failed };
  Kind kind = Kind::Frame;
  ServerFrame frame;
  std::string error;
};

// Room for frames read ahead of the session (control frames beyond it are dropped: any one of
// them moves the watchdog as well as several).
constexpr std::size_t kFrameQueueCapacity = 16;

// Runs on the connection's strand: reads frames until the stream ends or fails.
Task<void> read_frames(std::shared_ptr<ServerConnection> conn, QueueSender<FrameEvent> frames) {
  auto control = std::make_shared<QueueSender<FrameEvent>>(frames);
  conn->on_control_frame([control](ServerFrame f) {
    (void)control->try_send(FrameEvent{FrameEvent::Kind::Frame, std::move(f), {}});
  });
  while (true) {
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

template <typename F, typename R>
Task<void> run_into(F& fn, std::optional<R>& out) {
  out.emplace(fn());
  co_return;
}

// Runs a collector on the blocking pool while the session waits (inline without a pool). The
// result travels through a slot of the caller's frame, not through the spawned task.
template <typename F>
Task<std::invoke_result_t<F>> on_pool(boost::asio::thread_pool* pool, F fn) {
  using R = std::invoke_result_t<F>;
  std::optional<R> out;
  if (pool == nullptr) {
    out.emplace(fn());
  } else {
    co_await net::co_spawn(pool->get_executor(), run_into<F, R>(fn, out), net::use_awaitable);
  }
  co_return std::move(*out);
}

Task<Status> write_text_now(std::shared_ptr<ServerConnection> conn, std::shared_ptr<json::JsonWriter> json) {
  co_return co_await conn->write_text(json->view());
}

// Writes one text frame from outside the connection's strand.
Task<Status> write_on(std::shared_ptr<ServerConnection> conn, std::shared_ptr<json::JsonWriter> json) {
  auto strand = conn->strand();
  co_return co_await net::co_spawn(strand, write_text_now(std::move(conn), std::move(json)), net::use_awaitable);
}

class Session {
 public:
  Session(std::string server_url, std::filesystem::path config_path, const AgentConfig& config, SessionEnv& env)
      : server_url_(std::move(server_url)),
        config_path_(std::move(config_path)),
        config_(config),
        env_(env),
        services_(env.services) {}

  Task<Status> run() {
    const auto& t = env_.timings;
    ConnectOptions options;
    options.timeout_secs = t.connect_timeout_secs;
    options.time_unit = t.second;
    options.tls_config = env_.tls_config;
    auto opened = co_await open_server_connection(server_url_, options);
    if (!opened.ok()) co_return std::move(opened).error();
    conn_ = *opened;

    VIMO_CO_CHECK(co_await greet());
    co_await start_up();
    Status result = co_await main_loop();
    co_await teardown();
    co_return result;
  }

 private:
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

  Task<Status> greet() {
    RemoteDesktopCapabilities caps = co_await services_->probe_macos_helper_capabilities();
    VIMO_CO_CHECK(co_await write_hello(caps));
    // (Arguments of coroutine calls are named values throughout: this compiler destroys a
    // temporary passed straight into a coroutine twice.)
    AgentMessage inventory = co_await build_inventory();
    VIMO_CO_CHECK(co_await write_greeting_message(inventory));
    AgentMessage users = co_await build_os_users();
    VIMO_CO_CHECK(co_await write_greeting_message(users));
    AgentMessage scan = co_await build_patch_scan();
    VIMO_CO_CHECK(co_await write_greeting_message(scan));
    co_return Status();
  }

  Task<AgentMessage> build_inventory() {
    auto collect = [services = services_] {
      auto hw = services->build_hardware_snapshot();
      auto sw = services->build_software_snapshot();
      auto svc = services->build_service_snapshot();
      auto tasks = services->build_scheduled_task_snapshot();
      return std::make_tuple(std::move(hw), std::move(sw), std::move(svc), std::move(tasks));
    };
    auto parts = co_await on_pool(env_.blocking, std::move(collect));
    auto& [hw, sw, svc, tasks] = parts;
    AgentMessage report = agent::Inventory{.device_id = config_.device_id,
                                           .hardware = std::move(hw),
                                           .software = std::move(sw),
                                           .services = std::move(svc),
                                           .scheduled_tasks = std::move(tasks),
                                           .envelope = Envelope::now()};
    keep_floats_finite(report);
    co_return report;
  }

  Task<AgentMessage> build_os_users() {
    auto collect = [services = services_] { return services->list_local_users(); };
    auto users = co_await on_pool(env_.blocking, std::move(collect));
    co_return agent::OsUsers{.device_id = config_.device_id, .users = std::move(users), .envelope = Envelope::now()};
  }

  Task<AgentMessage> build_patch_scan() {
    auto collect = [services = services_] { return services->scan_macos_patches(); };
    auto scan = co_await on_pool(env_.blocking, std::move(collect));
    co_return agent::PatchScan{.device_id = config_.device_id, .scan = std::move(scan), .envelope = Envelope::now()};
  }

  Task<AgentMessage> build_telemetry() {
    auto collect = [services = services_] { return services->build_telemetry(); };
    auto snapshot = co_await on_pool(env_.blocking, std::move(collect));
    AgentMessage report =
        agent::Telemetry{.device_id = config_.device_id, .snapshot = std::move(snapshot), .envelope = Envelope::now()};
    keep_floats_finite(report);
    co_return report;
  }

  AgentMessage build_heartbeat() {
    return agent::Heartbeat{.device_id = config_.device_id,
                            .build_id = kBuildId,
                            .uptime_secs = uptime_secs(std::chrono::system_clock::now(), services_->boot_time()),
                            .envelope = Envelope::now()};
  }

  Task<void> start_up() {
    const auto& t = env_.timings;
    auto ex = co_await net::this_coro::executor;
    registries_ = SessionRegistries::create(config_.support_mode == SupportMode::AdHoc);
    auto [tx, rx] = make_agent_queue();
    sender_ = std::move(tx);
    services_->start_resume_patch_queue(ex, config_.device_id, sender_);

    ForwarderInputs in;
    in.sink = conn_;
    in.queue = std::move(rx);
    in.helper_links = registries_.helper_links;
    in.adhoc_mode = registries_.adhoc_mode;
    in.adhoc_operator_names = registries_.adhoc_operator_names;
    in.services = services_;
    in.ping_interval = t.second * static_cast<std::int64_t>(t.ping_secs);
    forwarder_ = TaskHandle::spawn_on(conn_->strand(), websocket_forwarder(std::move(in)));

    if (env_.end_request) env_.end_request->attach(sender_, registries_.adhoc_mode);
    capability_watcher_ = TaskHandle::spawn(
        ex, watch_macos_capabilities(sender_, config_.device_id, services_,
                                     t.second * static_cast<std::int64_t>(t.capability_poll_secs)));

    auto [ftx, frx] = make_queue<FrameEvent>(kFrameQueueCapacity);
    frames_ = std::move(frx);
    reader_ = TaskHandle::spawn_on(conn_->strand(), read_frames(conn_, std::move(ftx)));

    const auto now = Clock::now();
    const auto delays = report_first_delays(config_.device_id);
    heartbeat_.second = t.second;
    heartbeat_.current_secs = kHeartbeatPeriodSecs;
    heartbeat_.timer = jittered_interval(delays.heartbeat, kHeartbeatPeriodSecs, t.second, now);
    telemetry_ = jittered_interval(delays.telemetry, kTelemetryPeriodSecs, t.second, now);
    inventory_ = jittered_interval(delays.inventory, kInventoryPeriodSecs, t.second, now);
    patch_scan_ = jittered_interval(delays.patch_scan, kPatchScanPeriodSecs, t.second, now);
    watchdog_ = now + watchdog_period();
    if (env_.on_running) env_.on_running(registries_, sender_);
  }

  Clock::duration watchdog_period() const {
    return env_.timings.second * static_cast<std::int64_t>(env_.timings.watchdog_secs);
  }

  enum Source { kWatchdog, kHeartbeat, kTelemetry, kInventory, kPatchScan, kFrame, kSourceCount };

  // Queues a periodic report; false when the queue was found closed.
  Task<bool> queue_report(AgentMessage message) { co_return (co_await sender_.send(std::move(message))).ok(); }

  Task<Status> main_loop() {
    auto ex = co_await net::this_coro::executor;
    net::steady_timer timer(ex);
    std::minstd_rand rng{std::random_device{}()};
    std::optional<FrameEvent> pending;
    while (true) {
      if (!pending) pending = frames_.try_receive();
      const auto now = Clock::now();
      std::array<bool, kSourceCount> ready{};
      ready[kWatchdog] = now >= watchdog_;
      ready[kHeartbeat] = heartbeat_.timer.due(now);
      ready[kTelemetry] = telemetry_.due(now);
      ready[kInventory] = inventory_.due(now);
      ready[kPatchScan] = patch_scan_.due(now);
      ready[kFrame] = pending.has_value();
      bool any = false;
      for (bool r : ready) any = any || r;
      if (!any) {
        auto next = std::min({watchdog_, heartbeat_.timer.deadline(), telemetry_.deadline(), inventory_.deadline(),
                              patch_scan_.deadline()});
        timer.expires_at(next);
        auto [order, rec, received, tec] =
            co_await net::experimental::make_parallel_group(frames_.async_receive(deferred_on(co_await net::this_coro::executor)),
                                                            timer.async_wait(net::deferred))
                .async_wait(net::experimental::wait_for_one(), net::use_awaitable);
        (void)order;
        (void)tec;
        if (!rec) {
          // The reader always reports how the stream ended before it goes.
          if (!received) co_return Status();
          pending = std::move(received);
        }
        continue;
      }
      // The sources are looked at in a rotating order that starts at random.
      const int start = static_cast<int>(rng() % kSourceCount);
      int chosen = 0;
      for (int k = 0; k < kSourceCount; ++k) {
        const int i = (start + k) % kSourceCount;
        if (ready[i]) {
          chosen = i;
          break;
        }
      }
      switch (chosen) {
        case kWatchdog: {
          VIMO_WARN(kLogTarget, "server stopped responding to WebSocket pings; reconnecting",
                    log::dbg("timeout_secs", env_.timings.watchdog_secs));
          co_return error_fmt("server did not respond to WebSocket pings for {}s", env_.timings.watchdog_secs);
        }
        case kHeartbeat: {
          heartbeat_.timer.take(Clock::now());
          AgentMessage report = build_heartbeat();
          if (!co_await queue_report(std::move(report))) co_return Status();
          break;
        }
        case kTelemetry: {
          telemetry_.take(Clock::now());
          AgentMessage report = co_await build_telemetry();
          if (!co_await queue_report(std::move(report))) co_return Status();
          break;
        }
        case kInventory: {
          inventory_.take(Clock::now());
          AgentMessage report = co_await build_inventory();
          if (!co_await queue_report(std::move(report))) co_return Status();
          AgentMessage users = co_await build_os_users();
          if (!co_await queue_report(std::move(users))) co_return Status();
          break;
        }
        case kPatchScan: {
          patch_scan_.take(Clock::now());
          AgentMessage report = co_await build_patch_scan();
          if (!co_await queue_report(std::move(report))) co_return Status();
          break;
        }
        case kFrame: {
          FrameEvent event = std::move(*pending);
          pending.reset();
          if (event.kind == FrameEvent::Kind::End) co_return Status();
          if (event.kind == FrameEvent::Kind::Failed) {
            VIMO_WARN(kLogTarget, "WS error", log::disp("error", event.error));
            co_return std::move(AgentError::from_source(event.error).context("WebSocket transport failed"));
          }
          DispatchContext ctx{config_, server_url_, config_path_, registries_, sender_, heartbeat_, *services_,
                              env_.blocking, &env_.storage};
          Status handled = co_await handle_server_message(std::move(event.frame), ctx);
          if (!handled.ok()) {
            if (find_server_rejected(handled.error()) != nullptr) co_return handled;
            VIMO_WARN(kLogTarget, "server message handler failed", log::disp("error", handled.error().plain_text()));
          }
          watchdog_ = Clock::now() + watchdog_period();
          break;
        }
        default:
          break;
      }
    }
  }

  Task<void> teardown() {
    const auto& t = env_.timings;
    auto ex = co_await net::this_coro::executor;
    // 1. Unfinished uploads lose their partial files.
    std::unordered_map<std::string, std::shared_ptr<UploadState>> transfers;
    {
      auto map = co_await registries_.file_transfers->lock();
      transfers = std::move(*map);
      map->clear();
    }
    for (auto& [id, transfer] : transfers) services_->abort_file_transfer(transfer);

    // 2. Remote helpers: the kill is scheduled first, then the close is offered within a limit.
    std::unordered_map<std::string, HelperHandle> helpers;
    {
      auto map = co_await registries_.helper_links->lock();
      helpers = std::move(*map);
      map->clear();
    }
    for (auto& [id, helper] : helpers) {
      services_->kill_helper_after(ex, helper.process, t.helper_kill_delay);
      ServerMessage close =
          server::RemoteDesktopClose{.session_id = id, .reason = RemoteDesktopCloseReason::AgentClosed, .force_uninstall = false};
      const bool sent = co_await send_within(helper.link, std::move(close), t.helper_send_limit);
      if (!sent && helper.link.is_open()) {
        VIMO_WARN(kLogTarget, "remote helper link stayed full; dropping its close", log::dbg("session_id", id));
      }
      helper.link.reset();
    }

    // 3. Discovery jobs: cancel flag, a grace period each, then abort.
    std::unordered_map<std::string, DiscoveryJob> jobs;
    {
      auto map = co_await registries_.discovery_jobs->lock();
      jobs = std::move(*map);
      map->clear();
    }
    for (auto& [id, job] : jobs) {
      if (job.cancel) job.cancel->store(true);
      if (!co_await job.task.wait_for(t.discovery_grace)) job.task.abort();
    }

    // 4. The banner shows no operator any more.
    if (registries_.adhoc_mode->load()) services_->clear_adhoc_session_info(std::nullopt);

    // 5. The session's senders go: its own, the capability watcher's and the end-request link's.
    capability_watcher_.abort();
    if (env_.end_request) env_.end_request->detach();
    sender_.reset();
    (void)co_await capability_watcher_.wait_for(t.forwarder_grace);

    // 6. The forwarder ends once the queue closes; it gets a short grace, then is aborted.
    if (!co_await forwarder_.wait_for(t.forwarder_grace)) {
      VIMO_WARN(kLogTarget, "WebSocket forwarder did not stop after connection loss; aborting it so reconnect can proceed",
                log::disp("grace", fmt::format("{}ms", std::chrono::duration_cast<std::chrono::milliseconds>(
                                                           t.forwarder_grace).count())));
      forwarder_.abort();
      co_await forwarder_.wait();
    }

    // 7. The connection is dropped (no close frame).
    frames_.reset();
    conn_->close_transport();
    reader_.abort();
    co_await reader_.wait();
  }

  std::string server_url_;
  std::filesystem::path config_path_;
  const AgentConfig& config_;
  SessionEnv& env_;
  std::shared_ptr<SessionServices> services_;

  std::shared_ptr<ServerConnection> conn_;
  SessionRegistries registries_;
  AgentSender sender_;
  TaskHandle forwarder_;
  TaskHandle capability_watcher_;
  TaskHandle reader_;
  QueueReceiver<FrameEvent> frames_;
  HeartbeatTimer heartbeat_;
  JitteredInterval telemetry_;
  JitteredInterval inventory_;
  JitteredInterval patch_scan_;
  Clock::time_point watchdog_{};
};

}  // namespace

SessionTimings SessionTimings::scaled(std::chrono::steady_clock::duration unit) {
  SessionTimings t;
  t.second = unit;
  t.forwarder_grace = unit / 4;
  t.discovery_grace = unit * 2;
  t.helper_kill_delay = unit * 5;
  t.helper_send_limit = unit * 5;
  return t;
}

Task<Status> run_server_session(std::string server_url, std::filesystem::path config_path, const AgentConfig& config,
                                SessionEnv& env) {
  Session session(std::move(server_url), std::move(config_path), config, env);
  co_return co_await session.run();
}

}  // namespace vimo
