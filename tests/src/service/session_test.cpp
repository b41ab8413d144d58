#include "src/service/session.h"

#include <condition_variable>
#include <mutex>
#include <regex>
#include <thread>
#include <type_traits>

#include <gtest/gtest.h>

#include "src/admin/file_transfer_state.h"
#include "src/base/async_sync.h"
#include "src/logging/logging.h"
#include "src/remote_desktop/remote_desktop_sessions.h"
#include "src/service/discovery_jobs.h"
#include "src/service/session_watchers.h"

#include "tests/support/block.h"
#include "tests/support/eventually.h"
#include "tests/support/fake_helper_launcher.h"
#include "tests/support/fake_session_services.h"
#include "tests/support/session_test_timings.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_management_server.h"

namespace vimo {
namespace {

using namespace std::chrono_literals;
using testing::RecordedFrame;
using testing::TestManagementServer;

class SessionTest : public ::testing::Test {
 protected:
  std::unique_ptr<Runtime> rt = std::move(*Runtime::create({2, 2}));
  TestManagementServer server;
  testing::FakeSessionServices services;
  SessionEnv env{rt->blocking_pool()};

  // Each test shortens the timers it is about; the others never fire while it runs.
  SessionTest() {
    services.install(env);
    env.timings = testing::quiet_session_timings();
  }

  AgentConfig config() {
    AgentConfig c;
    c.server_url = server.base_url();
    c.device_id = "abc";
    c.device_token = SecretString("tok-secret");
    return c;
  }

  std::future<Status> start(const AgentConfig& c) {
    std::filesystem::path config_path = "/nonexistent/agent.toml";
    return testing::start_task(*rt, run_server_session(c.server_url, config_path, c, env));
  }

  std::vector<RecordedFrame> frames_of(RecordedFrame::Kind kind, std::size_t connection = 0) {
    std::vector<RecordedFrame> out;
    for (auto& f : server.connection(connection).frames) {
      if (f.kind == kind) out.push_back(f);
    }
    return out;
  }
};

// The frame is the catalogue's own text of `expected` (its envelope, and the fields a test cannot
// know, taken from the frame).
template <typename K>
void expect_report(const std::string& text, K expected,
                   std::type_identity_t<void (*)(K& expected, const K& got)> unknowable = nullptr) {
  auto parsed = parse_agent_message(text);
  ASSERT_TRUE(parsed.ok()) << parsed.error().text() << ": " << text;
  const K* got = std::get_if<K>(&*parsed);
  ASSERT_NE(got, nullptr) << text;
  expected.envelope = got->envelope;
  if (unknowable != nullptr) unknowable(expected, *got);
  EXPECT_TRUE(*got == expected) << text;
  EXPECT_EQ(agent_message_to_string(*parsed), text);
}

double units(std::chrono::steady_clock::duration d, std::chrono::milliseconds unit) {
  return std::chrono::duration<double>(d) / std::chrono::duration<double>(unit);
}

TEST_F(SessionTest, GreetingFirstThenHeartbeatsAtTheDevicePhaseAndPingsAfterThirtySeconds) {
  // The heartbeat's documented phase and period, counted in a shortened second, and the pings.
  // Timing bounds are tight on the early side and loose on the late side (a loaded machine only
  // ever delays).
  constexpr auto unit = 200ms;
  env.timings.time_unit = unit;
  env.timings.heartbeat_timer.reset();
  env.timings.ping = unit * 30;
  const AgentConfig c = config();
  auto done = start(c);
  ASSERT_TRUE(server.wait_until([&] { return !frames_of(RecordedFrame::Kind::Ping).empty(); }, 30s));
  ASSERT_TRUE(server.wait_until([&] { return frames_of(RecordedFrame::Kind::Text).size() >= 7; }, 30s));
  server.close(0);
  ASSERT_EQ(done.wait_for(10s), std::future_status::ready);
  EXPECT_TRUE(done.get().ok());

  const auto texts = frames_of(RecordedFrame::Kind::Text);
  std::vector<std::string> types;
  for (auto& f : texts) types.push_back(testing::report_type(f.payload));
  ASSERT_GE(types.size(), 7u);
  EXPECT_EQ(std::vector<std::string>(types.begin(), types.begin() + 4),
            (std::vector<std::string>{"hello", "inventory", "os_users", "patch_scan"}));
  for (size_t i = 4; i < types.size(); ++i) EXPECT_EQ(types[i], "heartbeat") << i;

  const std::regex hello(
      R"re(\{"type":"hello","device_token":"tok-secret","agent_version":"0\.1\.0","build_id":"0\.836","device_id":"abc",)re"
      R"re("capabilities":\{"capture_available":false,"input_available":false,"clipboard_available":false,)re"
      R"re("supported_transports":\["webrtc","webcodecs","relay"\],"display_count":0,"permissions_granted":false,)re"
      R"re("chunked_file_transfer":false,"system_explorer":true,"remote_fs_delete":true,)re"
      R"re("unavailable_reason":"macOS console-user desktop helper unavailable: no interactive console user signed in",)re"
      R"re("diagnostic_code":"macos\.console_user_helper_unavailable"\},"network_discovery_protocol_version":1,)re"
      R"re("envelope":\{"ts":"\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d+)?Z"\}\})re");
  EXPECT_TRUE(std::regex_match(texts[0].payload, hello)) << texts[0].payload;
  agent::Hello sent_hello;
  sent_hello.device_token = SecretString("tok-secret");
  sent_hello.agent_version = "0.1.0";
  sent_hello.build_id = "0.836";
  sent_hello.device_id = "abc";
  sent_hello.capabilities = unavailable_capabilities("no interactive console user signed in");
  sent_hello.network_discovery_protocol_version = 1;
  expect_report(texts[0].payload, std::move(sent_hello));
  agent::Inventory inventory;
  inventory.device_id = "abc";
  expect_report(texts[1].payload, std::move(inventory));
  agent::OsUsers users;
  users.device_id = "abc";
  users.users = {OsUser{"alice", true}};
  expect_report(texts[2].payload, std::move(users));
  agent::PatchScan scan;
  scan.device_id = "abc";
  expect_report(texts[3].payload, std::move(scan));
  agent::Heartbeat heartbeat;
  heartbeat.device_id = "abc";
  heartbeat.build_id = "0.836";
  for (size_t i = 4; i < texts.size(); ++i) {
    expect_report(texts[i].payload, heartbeat,
                  [](agent::Heartbeat& e, const agent::Heartbeat& got) { e.uptime_secs = got.uptime_secs; });
  }

  // "abc" puts the first heartbeat 4 s after the start-up, then one every 10 s.
  const auto started = texts[3].at;
  const double first = units(texts[4].at - started, unit);
  EXPECT_GE(first, 2.5);  // the reference is the server reading patch_scan, itself late on a busy machine
  EXPECT_LE(first, 8.0);
  for (int i = 5; i <= 6; ++i) {
    const double gap = units(texts[i].at - texts[i - 1].at, unit);
    EXPECT_GE(gap, 8.5) << i;
    EXPECT_LE(gap, 16.0) << i;
  }
  // The first ping comes 30 s after the forwarder started, never before.
  const auto pings = frames_of(RecordedFrame::Kind::Ping);
  EXPECT_GE(units(pings[0].at - started, unit), 26.0);
  EXPECT_TRUE(pings[0].payload.empty());
  EXPECT_GT(pings[0].at, texts[3].at);
}

TEST_F(SessionTest, WatchdogGivesUpOnASilentServerWhileServerPingsKeepItAlive) {
  // The documented 90 s watchdog, in a shortened second that its text counts in too.
  constexpr auto unit = 60ms;
  env.timings.time_unit = unit;
  env.timings.watchdog = unit * 90;
  server.set_silent(true);
  const AgentConfig c = config();
  const auto t0 = std::chrono::steady_clock::now();
  auto done = start(c);
  ASSERT_TRUE(server.wait_until([&] { return server.connection_count() == 1; }, 10s));
  // Server pings count as frames: 150 s of pings every 20 s keep the session up.
  auto last_ping = std::chrono::steady_clock::now();
  for (int i = 0; i < 8; ++i) {
    last_ping = std::chrono::steady_clock::now();
    server.send_ping(0);
    std::this_thread::sleep_for(unit * 20);
    ASSERT_EQ(done.wait_for(0s), std::future_status::timeout) << "ended after " << i << " pings";
  }
  ASSERT_EQ(done.wait_for(30s), std::future_status::ready);
  const Status result = done.get();
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error().chain_text(), "server did not respond to WebSocket pings for 90s");
  // The last ping reached the agent after it was sent, and the watchdog ran from there.
  EXPECT_GE(units(std::chrono::steady_clock::now() - last_ping, unit), 89.0);
  EXPECT_GE(units(std::chrono::steady_clock::now() - t0, unit), 150.0);
}

TEST_F(SessionTest, RejectionEndsTheSessionWithItsReason) {
  server.on_open(
      [](std::size_t) { return std::vector<std::string>{R"({"type":"rejected","reason":"token revoked"})"}; });
  const AgentConfig c = config();
  auto done = start(c);
  ASSERT_EQ(done.wait_for(10s), std::future_status::ready);
  const Status result = done.get();
  ASSERT_FALSE(result.ok());
  const ServerRejected* rejected = find_server_rejected(result.error());
  ASSERT_NE(rejected, nullptr);
  EXPECT_EQ(rejected->reason, "token revoked");
  EXPECT_EQ(result.error().plain_text(), "server rejected agent credentials: token revoked");
}

TEST_F(SessionTest, BadFramesAreSkippedAndAServerCloseIsAClean) {
  server.on_open([](std::size_t) { return std::vector<std::string>{"{}", "not json", R"({"type":"welcome"})"}; });
  // A heartbeat soon after the greeting shows the session still up.
  env.timings.heartbeat_timer = SessionTimings::ReportTimer{.first_delay = 200ms, .period = 1h};
  const AgentConfig c = config();
  log::CapturedLog log("vimo_agent::run=info");
  auto done = start(c);
  ASSERT_TRUE(server.wait_until([&] { return frames_of(RecordedFrame::Kind::Text).size() >= 5; }, 10s));
  EXPECT_EQ(done.wait_for(0s), std::future_status::timeout);
  server.close(0);
  ASSERT_EQ(done.wait_for(10s), std::future_status::ready);
  EXPECT_TRUE(done.get().ok());
  std::vector<std::string> handled;
  for (const auto& line : log.lines()) {
    for (const char* message : {"server message handler failed", "server closed connection"}) {
      if (auto at = line.find(message); at != std::string::npos) handled.push_back(line.substr(at - 5));
    }
  }
  EXPECT_EQ(handled,
            (std::vector<std::string>{"WARN server message handler failed error=parsing server message (2 bytes)",
                                      "WARN server message handler failed error=parsing server message (8 bytes)",
                                      "WARN server message handler failed error=parsing server message (18 bytes)",
                                      "INFO server closed connection"}));
}

TEST_F(SessionTest, TransportFailureIsAnError) {
  const AgentConfig c = config();
  auto done = start(c);
  ASSERT_TRUE(server.wait_until([&] { return frames_of(RecordedFrame::Kind::Text).size() >= 4; }, 10s));
  server.drop(0);
  ASSERT_EQ(done.wait_for(10s), std::future_status::ready);
  const Status result = done.get();
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error().plain_text(), "WebSocket transport failed");
}

TEST_F(SessionTest, TeardownStaysWithinItsBoundsWithAStuckHelperAndJob) {
  // The teardown's bounds shortened: a helper link that stays full, a job that ignores its cancel
  // flag, and the helper's kill delay.
  constexpr auto send_limit = 1s;
  constexpr auto discovery_grace = 500ms;
  constexpr auto kill_delay = 2s;
  env.timings.helper_send_limit = send_limit;
  env.timings.discovery_grace = discovery_grace;
  env.timings.helper_kill_delay = kill_delay;
  QueueReceiver<ServerMessage> stuck_helper;  // never read
  std::shared_ptr<std::atomic<bool>> cancel = std::make_shared<std::atomic<bool>>(false);
  std::atomic<bool> registered{false};
  testing::TempDir tmp;
  const std::filesystem::path partial = tmp / ".upload.t1.part";
  testing::write_file(partial, "half");
  auto launcher = std::make_shared<testing::FakeHelperLauncher>();
  env.helper_launcher = launcher;
  std::shared_ptr<RemoteDesktopSessions> sessions;
  env.on_running = [&](SessionFeatures& features, AgentSender& sender) {
    auto remote_desktop = features.find<RemoteDesktopSessions>();
    auto transfers = features.find<FileTransfers>();
    auto discovery = features.find<DiscoveryJobs>();
    ASSERT_TRUE(remote_desktop && transfers && discovery);
    sessions = remote_desktop;
    AgentSender session_sender = sender;
    boost::asio::co_spawn(
        rt->io(),
        [&, remote_desktop, transfers, discovery, session_sender]() -> Task<void> {
          auto [link, rx] = make_queue<ServerMessage>(1);
          ServerMessage queued = server::RemoteDesktopClose{.session_id = "s1"};
          (void)link.try_send(std::move(queued));
          stuck_helper = std::move(rx);
          launcher->answer("s1", link, 4242);
          // (No temporaries in the co_await expressions: see the note at `spawn_blocking`.)
          RemoteDesktopScope scope;
          scope.device_id = "abc";
          scope.sender = session_sender;
          scope.blocking = &rt->blocking_pool();
          server::RemoteDesktopRelayRequest relay;
          relay.session_id = "s1";
          relay.target_width = 8;
          relay.target_height = 8;
          RemoteDesktopSessions::Request request = std::move(relay);
          co_await remote_desktop->start(std::move(scope), std::move(request));
          files::FileTransferState upload;
          upload.temp_path = partial;
          upload.final_path = tmp / "upload";
          upload.total_bytes = 4;
          {
            auto uploads = co_await transfers->transfers.lock();
            (*uploads)["t1"] = std::move(upload);
          }
          DiscoveryJob job;
          job.cancel = cancel;
          job.task = TaskHandle::spawn(rt->executor(), []() -> Task<void> { co_await sleep_for(1h); }());
          {
            auto jobs = co_await discovery->jobs.lock();
            (*jobs)["j1"] = std::move(job);
          }
          registered = true;
        },
        boost::asio::detached);
  };
  const AgentConfig c = config();
  auto done = start(c);
  ASSERT_TRUE(server.wait_until([&] { return frames_of(RecordedFrame::Kind::Text).size() >= 4; }, 10s));
  ASSERT_TRUE(testing::eventually([&] { return registered.load() && sessions->serves("s1"); }));
  ASSERT_TRUE(std::filesystem::exists(partial));
  const auto closed_at = std::chrono::steady_clock::now();
  server.close(0);
  ASSERT_EQ(done.wait_for(30s), std::future_status::ready);
  EXPECT_TRUE(done.get().ok());
  const auto took = std::chrono::steady_clock::now() - closed_at;
  // The wait for the full helper link, then the one for the job that ignores its cancel flag; the
  // upper bound leaves a loaded machine room.
  EXPECT_GE(took, send_limit + discovery_grace - 50ms);
  EXPECT_LE(took, send_limit + discovery_grace + 10s);
  EXPECT_TRUE(cancel->load());
  std::lock_guard lock(services.desktop->mu);
  ASSERT_EQ(services.desktop->kills.size(), 1u);
  EXPECT_EQ(services.desktop->kills[0].first, 4242);
  EXPECT_EQ(services.desktop->kills[0].second, kill_delay);
  // The unfinished upload's partial file is gone.
  EXPECT_FALSE(std::filesystem::exists(partial));
}

TEST_F(SessionTest, AdhocTeardownClearsTheBannerRecord) {
  AgentConfig c = config();
  c.support_mode = SupportMode::AdHoc;
  auto done = start(c);
  ASSERT_TRUE(server.wait_until([&] { return frames_of(RecordedFrame::Kind::Text).size() >= 4; }, 10s));
  server.close(0);
  ASSERT_EQ(done.wait_for(10s), std::future_status::ready);
  EXPECT_TRUE(done.get().ok());
  std::lock_guard lock(services.banner->mu);
  EXPECT_EQ(services.banner->banner_log, std::vector<std::string>{"clear -"});
}

// An inventory source whose telemetry collector does not return until it is released.
class StallingTelemetry : public testing::FakeInventorySource {
 public:
  Telemetry build_telemetry() override {
    std::unique_lock lock(mu_);
    entered_ = true;
    changed_.notify_all();
    changed_.wait(lock, [&] { return released_; });
    return {};
  }
  bool wait_entered(std::chrono::seconds limit) {
    std::unique_lock lock(mu_);
    return changed_.wait_for(lock, limit, [&] { return entered_; });
  }
  void release() {
    std::lock_guard lock(mu_);
    released_ = true;
    changed_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable changed_;
  bool entered_ = false;
  bool released_ = false;
};

TEST_F(SessionTest, AStalledCollectorHoldsUpOnlyItsOwnReport) {
  auto inventory = std::make_shared<StallingTelemetry>();
  env.inventory = inventory;
  // A telemetry collection at once.
  env.timings.telemetry_timer = SessionTimings::ReportTimer{.first_delay = 0s, .period = 1h};
  const AgentConfig c = config();
  auto done = start(c);
  struct Release {
    StallingTelemetry& inventory;
    ~Release() { inventory.release(); }
  } release_at_end{*inventory};
  auto count = [&](const char* type) {
    std::size_t n = 0;
    for (const auto& f : frames_of(RecordedFrame::Kind::Text)) n += testing::report_type(f.payload) == type;
    return n;
  };
  ASSERT_TRUE(inventory->wait_entered(30s));
  // While the collection stalls, a `config` is handled (a heartbeat every second from now on) and
  // the heartbeats follow it.
  server.send_text(0, R"({"type":"config","heartbeat_interval_secs":1})");
  ASSERT_TRUE(server.wait_until([&] { return count("heartbeat") >= 3; }, 30s));
  EXPECT_EQ(count("telemetry"), 0u);
  inventory->release();
  ASSERT_TRUE(server.wait_until([&] { return count("telemetry") == 1; }, 30s));
  server.close(0);
  ASSERT_EQ(done.wait_for(30s), std::future_status::ready);
  EXPECT_TRUE(done.get().ok());
}

TEST_F(SessionTest, TheCapabilityWatcherEndsWithItsSession) {
  env.timings.capability_poll = 200ms;
  const AgentConfig c = config();
  auto done = start(c);
  // The greeting's probe, the watcher's baseline and at least one of its polls.
  ASSERT_TRUE(server.wait_until(
      [&] {
        std::lock_guard lock(services.desktop->mu);
        return services.desktop->probes >= 3;
      },
      10s));
  server.close(0);
  ASSERT_EQ(done.wait_for(10s), std::future_status::ready);
  EXPECT_TRUE(done.get().ok());
  int probes = 0;
  {
    std::lock_guard lock(services.desktop->mu);
    probes = services.desktop->probes;
  }
  // A watcher of another session on the same runtime and period polls three times meanwhile: had
  // the ended session's watcher gone on, it would have polled as well.
  auto witness = std::make_shared<testing::FakeDesktopHelpers>();
  auto [tx, rx] = make_agent_queue();
  AgentSender witness_sender(std::move(tx));
  const std::string device_id = "abc";
  const auto period = env.timings.capability_poll;
  Task<void> watch = watch_macos_capabilities(witness_sender, device_id, witness, period);
  TaskHandle witness_watcher = TaskHandle::spawn(rt->executor(), std::move(watch));
  EXPECT_TRUE(server.wait_until(
      [&] {
        std::lock_guard lock(witness->mu);
        return witness->probes >= 4;  // the baseline and three polls
      },
      30s));
  witness_watcher.abort();
  std::lock_guard lock(services.desktop->mu);
  EXPECT_EQ(services.desktop->probes, probes);
}

}  // namespace
}  // namespace vimo
