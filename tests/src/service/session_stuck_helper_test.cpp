// A server session with two remote helpers, one of which stops reading its link (stopped by a
// signal, or simply never reading again) while the server keeps sending its session input,
// control and file commands. The session must go on as if nothing happened: its heartbeats keep
// coming, the other helper's frames keep reaching the server, and the stuck helper's close kills
// it at its delay.
#include <signal.h>

#include <cerrno>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "src/helpers/helper_link_start.h"
#include "src/logging/logging.h"
#include "src/remote_desktop/remote_desktop_sessions.h"
#include "src/service/session.h"

#include "tests/support/block.h"
#include "tests/support/build_paths.h"
#include "tests/support/eventually.h"
#include "tests/support/fake_session_services.h"
#include "tests/support/session_test_timings.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_deadline.h"
#include "tests/support/test_management_server.h"

namespace vimo {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::RecordedFrame;
using testing::TestManagementServer;

// Two helper starts, a flood of commands, a wait for one bound and the close's kill delay.
VIMO_TEST_SUITE_DEADLINE(StuckHelperSession, 120);

const fs::path kStandIn = fs::path(testing::fixtures_dir()) / "remote_helper_stand_in.py";

constexpr auto kHeartbeatPeriod = 250ms;
// The documented bound: one wait for the stuck helper shows among the delays of a loaded machine,
// and two would stand out from one with the slack below.
constexpr auto kSendLimit = 5s;
// The close's documented delay before the helper's process group is killed.
constexpr auto kCloseKillDelay = 5s;
// What a loaded machine running the sanitizer build may add to any step.
constexpr auto kSlack = 2500ms;

// The session's probe from the fake, and real kills of the helpers' process groups.
class KillingDesktopHelpers : public DesktopHelpers {
 public:
  Task<RemoteDesktopCapabilities> probe_macos_helper_capabilities() override {
    co_return unavailable_capabilities("no interactive console user signed in");
  }
  void kill_helper_after(const boost::asio::any_io_executor& ex, std::shared_ptr<HelperProcessHandle> process,
                         std::chrono::steady_clock::duration delay) override {
    real_->kill_helper_after(ex, std::move(process), delay);
  }

 private:
  std::shared_ptr<DesktopHelpers> real_ = default_desktop_helpers();
};

enum class Stall { Stopped, NeverReads };

std::string stall_name(const ::testing::TestParamInfo<Stall>& info) {
  return info.param == Stall::Stopped ? "Stopped" : "NeverReads";
}

bool alive(pid_t pid) { return ::kill(pid, 0) == 0 || errno != ESRCH; }

// The state letter of the process in /proc ("Z": killed, not yet reaped), or "gone".
std::string process_state(pid_t pid) {
  const std::string stat = testing::read_file(fmt::format("/proc/{}/stat", pid));
  const auto name_end = stat.rfind(')');
  if (name_end == std::string::npos || name_end + 2 >= stat.size()) return "gone";
  return stat.substr(name_end + 2, 1);
}

// Still running: neither gone nor waiting to be reaped.
bool running(pid_t pid) {
  const std::string state = process_state(pid);
  return state != "gone" && state != "Z";
}

std::string relay_request(const std::string& session) {
  return fmt::format(R"({{"type":"remote_desktop_relay_request","session_id":"{}","target_width":8,)"
                     R"("target_height":8,"target_fps":5}})",
                     session);
}

// One round of what an operator's viewer sends a session: input, control, display and file
// commands, with an upload large enough that a few rounds fill any socket's buffers.
std::vector<std::string> operator_round(const std::string& session, int round) {
  static const std::string upload(512 << 10, 'A');
  return {
      fmt::format(R"({{"type":"input","session_id":"{}","event":{{"kind":"pointer_button","button":"left",)"
                  R"("down":true,"x":{},"y":2}}}})",
                  session, round),
      fmt::format(R"({{"type":"remote_desktop_input","session_id":"{}","events":[{{"kind":"pointer_move",)"
                  R"("x":{},"y":3}}]}})",
                  session, round),
      fmt::format(R"({{"type":"remote_desktop_control","session_id":"{}","max_bitrate_kbps":{}}})", session,
                  900 + round),
      fmt::format(R"({{"type":"remote_desktop_select_display","session_id":"{}","display_id":{}}})", session,
                  round % 2),
      fmt::format(R"({{"type":"get_remote_clipboard","session_id":"{}"}})", session),
      fmt::format(R"({{"type":"file_transfer_request","session_id":"{}","name":"f{}.bin","data_base64":"{}"}})",
                  session, round, upload),
      fmt::format(R"({{"type":"remote_fs_list","session_id":"{}","path":"/"}})", session),
      fmt::format(R"({{"type":"set_input_blocked","session_id":"{}","blocked":false}})", session),
  };
}

// The times at which the server got reports of `type` (and, when given, naming `session`).
std::vector<std::chrono::steady_clock::time_point> arrivals(const testing::RecordedConnection& connection,
                                                            std::string_view type, std::string_view session = {}) {
  std::vector<std::chrono::steady_clock::time_point> at;
  for (const auto& frame : connection.frames) {
    if (frame.kind != RecordedFrame::Kind::Text || testing::report_type(frame.payload) != type) continue;
    if (!session.empty() && frame.payload.find(fmt::format(R"("session_id":"{}")", session)) == std::string::npos) {
      continue;
    }
    at.push_back(frame.at);
  }
  return at;
}

struct Gap {
  std::chrono::steady_clock::duration length{};
  std::chrono::steady_clock::time_point after;  // the arrival before it (or `from`)
};

// The longest time in [from, to] without an arrival.
Gap longest_gap(const std::vector<std::chrono::steady_clock::time_point>& at,
                std::chrono::steady_clock::time_point from, std::chrono::steady_clock::time_point to) {
  Gap longest;
  auto last = from;
  for (auto t : at) {
    if (t <= from) continue;
    if (t > to) break;
    if (t - last > longest.length) longest = {t - last, last};
    last = t;
  }
  if (to - last > longest.length) longest = {to - last, last};
  return longest;
}

std::string joined(const std::vector<std::string>& lines) {
  std::string out;
  for (const auto& line : lines) out += line + "\n";
  return out;
}

std::string ms(std::chrono::steady_clock::duration d) {
  return fmt::format("{} ms", std::chrono::duration_cast<std::chrono::milliseconds>(d).count());
}

class StuckHelperSession : public ::testing::TestWithParam<Stall> {
 protected:
  StuckHelperSession() {
    services.install(env);
    env.desktop = std::make_shared<KillingDesktopHelpers>();
    // Nothing here is about the watchdog (the quiet wait for the close's kill must not end the
    // session), nor about pings: the test server answers one only once its own pending write is
    // done, and its writes wait while the session, by design, reads nothing during a wait for the
    // stuck helper; its reads (and so the times it records) would stall with them.
    env.timings = testing::quiet_session_timings();
    env.timings.helper_send_limit = kSendLimit;
    env.timings.heartbeat_timer = SessionTimings::ReportTimer{kHeartbeatPeriod, kHeartbeatPeriod};
    helpers::HelperLinkSettings start;
    start.launch.launchctl = tmp / "launcher";
    start.launch.executable = tmp / "helper";
    start.launch.log_path = tmp / "helper.log";
    start.launch.console_user = [] { return platform::ConsoleUser{"tester", 501}; };
    // Room for the stand-in's interpreter to start on a loaded machine.
    start.connect = 30s;
    start.authenticate = 30s;
    env.helper_launcher = helpers::loopback_helper_launcher(std::move(start));
    // (The close's kill comes at the sessions' own delay, `kCloseKillDelay`.)
    static_assert(RemoteDesktopSettings{}.close_kill_delay == kCloseKillDelay);
  }

  void write_helpers() {
    // The first helper started plays the stuck session, the second the live one.
    const std::string stuck_plan =
        GetParam() == Stall::Stopped
            ? fmt::format(R"({{"pid_file":"{}","first_line_file":"{}","received_file":"{}","then":"hang"}})",
                          (tmp / "stuck.pid").string(), (tmp / "stuck.first").string(),
                          (tmp / "stuck.received").string())
            : fmt::format(R"({{"pid_file":"{}","first_line_file":"{}","received_file":"{}","then":"hang",)"
                          R"("read_lines":1}})",
                          (tmp / "stuck.pid").string(), (tmp / "stuck.first").string(),
                          (tmp / "stuck.received").string());
    testing::write_file(tmp / "stuck.json", stuck_plan);
    const std::string frame =
        R"({\"type\":\"remote_desktop_frame\",\"device_id\":\"abc\",\"session_id\":\"live\",\"width\":8,)"
        R"(\"height\":8,\"format\":\"jpeg\",\"data_base64\":\"AAAA\"})";
    testing::write_file(tmp / "live.json",
                        fmt::format(R"({{"pid_file":"{}","first_line_file":"{}","received_file":"{}","then":"hang",)"
                                    R"("stream":{{"line":"{}","every_ms":20}}}})",
                                    (tmp / "live.pid").string(), (tmp / "live.first").string(),
                                    (tmp / "live.received").string(), frame));
    testing::write_executable(tmp / "launcher", "#!/bin/sh\nshift 5\nexec \"$@\"\n");
    testing::write_executable(
        tmp / "helper", fmt::format("#!/bin/sh\nif mkdir {0}/first-start 2>/dev/null; then plan=stuck; else plan=live; "
                                    "fi\nexec python3 {1} {0}/$plan.json \"$@\"\n",
                                    tmp.path().string(), kStandIn.string()));
  }

  pid_t pid_of(const std::string& session) {
    std::string text;
    EXPECT_TRUE(testing::eventually([&] {
      text = testing::read_file(tmp / (session + ".pid"));
      return !text.empty();
    }));
    return text.empty() ? 0 : static_cast<pid_t>(std::stol(text));
  }

  bool received(const std::string& session, const std::string& piece) {
    return testing::read_file(tmp / (session + ".received")).find(piece) != std::string::npos;
  }

  testing::TempDir tmp;
  std::unique_ptr<Runtime> rt = std::move(*Runtime::create({2, 2}));
  TestManagementServer server;
  testing::FakeSessionServices services;
  SessionEnv env{rt->blocking_pool()};
};

TEST_P(StuckHelperSession, TheSessionAndTheOtherHelperGoOnAndTheCloseKillsTheStuckOne) {
  write_helpers();
  log::CapturedLog log("warn");
  AgentConfig config;
  config.server_url = server.base_url();
  config.device_id = "abc";
  config.device_token = SecretString("tok-secret");
  auto done = testing::start_task(*rt, run_server_session(config.server_url, "/nonexistent/agent.toml", config, env));
  ASSERT_TRUE(server.wait_until([&] { return server.texts(0).size() >= 4; }, 30s));

  // The stuck session's helper first; it is registered once a command reaches it.
  server.send_text(0, relay_request("stuck"));
  const pid_t stuck = pid_of("stuck");
  ASSERT_GT(stuck, 0);
  ASSERT_TRUE(testing::eventually([&] {
    server.send_text(0, R"({"type":"get_remote_clipboard","session_id":"stuck"})");
    return received("stuck", "get_remote_clipboard");
  }));
  if (GetParam() == Stall::Stopped) {
    ASSERT_EQ(::kill(stuck, SIGSTOP), 0);
  }

  // Then the live one, streaming frames.
  server.send_text(0, relay_request("live"));
  const pid_t live = pid_of("live");
  ASSERT_GT(live, 0);
  ASSERT_TRUE(server.wait_until([&] { return server.report_count(0, "remote_desktop_frame") >= 5; }, 30s));

  // The flood, with a command for the live session after it: once that arrives, the session has
  // handled every command before it.
  const auto flood_began = std::chrono::steady_clock::now();
  // Twice what the stuck helper's outbox holds, in uploads alone.
  constexpr int kRounds = static_cast<int>(2 * kHelperOutboxBytes / (512 << 10));
  for (int round = 0; round < kRounds; ++round) {
    for (auto& text : operator_round("stuck", round)) server.send_text(0, std::move(text));
  }
  server.send_text(0, R"({"type":"remote_desktop_control","session_id":"live","max_bitrate_kbps":4321})");
  ASSERT_TRUE(testing::eventually([&] { return received("live", "4321"); }, 60s))
      << "the session did not get through the stuck helper's commands";
  const auto flood_ended = std::chrono::steady_clock::now();
  EXPECT_EQ(done.wait_for(0s), std::future_status::timeout);

  const auto warnings = log.lines();
  std::size_t dropped = 0;
  for (const auto& line : warnings) {
    dropped += line.find("remote helper link stayed full; dropping command session_id=stuck") != std::string::npos;
  }
  EXPECT_GE(dropped, 1u) << "the stuck helper's link never filled: the test did not show a stall";

  // The close: the kill is due at its delay, whatever the full link.
  const auto close_sent = std::chrono::steady_clock::now();
  server.send_text(0, R"({"type":"remote_desktop_close","session_id":"stuck","reason":"operator_closed"})");
  ASSERT_TRUE(testing::eventually([&] { return !running(stuck); }, kCloseKillDelay * 4))
      << "the stuck helper outlived its close (state " << process_state(stuck) << ")";
  const auto killed = std::chrono::steady_clock::now();
  EXPECT_LE(killed - close_sent, kCloseKillDelay + kSlack * 2) << ms(killed - close_sent);
  // And the session reaps it.
  EXPECT_TRUE(testing::eventually([&] { return !alive(stuck); }, 30s))
      << "the killed helper was not reaped (state " << process_state(stuck) << ")";
  // Its link's end is reported once it is gone.
  ASSERT_TRUE(server.wait_until(
      [&] { return !arrivals(server.connection(0), "remote_desktop_closed", "stuck").empty(); }, 30s));
  EXPECT_TRUE(alive(live));
  const std::size_t frames_at_kill = server.report_count(0, "remote_desktop_frame");
  ASSERT_TRUE(
      server.wait_until([&] { return server.report_count(0, "remote_desktop_frame") >= frames_at_kill + 5; }, 30s));

  const auto connection = server.connection(0);
  const auto now = std::chrono::steady_clock::now();
  // The heartbeats keep coming, held up at most once by one bound; the other session's frames
  // are held up by nothing.
  // (Where a gap falls, for a failure: from the flood's start.)
  auto where = [&](const Gap& gap) {
    return fmt::format("{} after {} (flood ended at {}, the close was sent at {})", ms(gap.length),
                       ms(gap.after - flood_began), ms(flood_ended - flood_began), ms(close_sent - flood_began));
  };
  const Gap heartbeat_gap = longest_gap(arrivals(connection, "heartbeat"), flood_began, now);
  EXPECT_LE(heartbeat_gap.length, kHeartbeatPeriod + kSendLimit + kSlack) << where(heartbeat_gap);
  const Gap frame_gap = longest_gap(arrivals(connection, "remote_desktop_frame", "live"), flood_began, now);
  EXPECT_LT(frame_gap.length, kSendLimit) << where(frame_gap);
  EXPECT_LT(flood_ended - flood_began, 30s);

  server.close(0);
  ASSERT_EQ(done.wait_for(30s), std::future_status::ready) << joined(log.lines());
  EXPECT_TRUE(done.get().ok());
  // The teardown kills the live helper too.
  EXPECT_TRUE(testing::eventually([&] { return !alive(live); }));
}

INSTANTIATE_TEST_SUITE_P(Stalls, StuckHelperSession, ::testing::Values(Stall::Stopped, Stall::NeverReads), stall_name);

}  // namespace
}  // namespace vimo
