// The real agent against the test management server, on the simulated Mac, with local peers that
// never finish: a terminal whose program never reads, scripts that sleep and restart prompts
// nobody answers. Each costs its own feature only: the server's next "config" is applied at once
// and the heartbeats keep their grid. And peers that are only slow lose nothing: a terminal
// program that reads slowly gets all it was sent, and a server that reads slowly all a script
// printed.
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "src/base/base64.h"
#include "src/config/config_file.h"
#include "src/platform/process.h"

#include "tests/support/build_paths.h"
#include "tests/support/config_test_util.h"
#include "tests/support/eventually.h"
#include "tests/support/sandbox_user.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_deadline.h"
#include "tests/support/test_management_server.h"

namespace vimo {
namespace {

// Each starts the agent, loads it and then watches it for a while.
VIMO_TEST_SUITE_DEADLINE(LivenessTest, 300);

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr const char* kUser = "vimouser";
const fs::path kStandin = "/var/lib/vimo-standin";

int run_shell(const std::string& command) {
  auto done = process::run(process::Command::captured("/bin/sh", {"-c", command}));
  return done.ok() && done->status.code() ? *done->status.code() : -1;
}

// The CPU time the process has used (user and system), from /proc.
std::chrono::milliseconds cpu_time(pid_t pid) {
  std::ifstream in(fmt::format("/proc/{}/stat", pid));
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // The fields after the command name, which ends with the last ")".
  std::istringstream rest(text.substr(text.rfind(')') + 2));
  std::string field;
  unsigned long long utime = 0, stime = 0;
  for (int i = 3; i <= 15 && rest >> field; ++i) {
    if (i == 14) utime = std::stoull(field);
    if (i == 15) stime = std::stoull(field);
  }
  return std::chrono::milliseconds((utime + stime) * 1000 / static_cast<unsigned long long>(::sysconf(_SC_CLK_TCK)));
}

class LivenessTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    ASSERT_EQ(::geteuid(), 0u) << "runs on the simulated Mac as root";
    ASSERT_EQ(run_shell(std::string("id -u ") + kUser + " >/dev/null 2>&1 || useradd -m " + kUser), 0);
    fs::create_directories(kStandin / "tool-calls");
    fs::create_directories(kStandin / "osascript");
    fs::create_directories(kStandin / "launchd");
    for (const auto& dir : {kStandin / "tool-calls", kStandin / "osascript"}) ::chmod(dir.c_str(), 0777);
  }

  void SetUp() override {
    fs::create_directories(dir_ / "tmp");
    fs::create_directories(dir_ / "home");
    ASSERT_TRUE(testing::save_service_config(server_.base_url(), "dev-live", "tok-live"));
    pid_ = ::fork();
    if (pid_ == 0) {
      const int fd = ::open(log_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
      if (fd < 0 || ::dup2(fd, STDOUT_FILENO) < 0 || ::dup2(fd, STDERR_FILENO) < 0) ::_exit(126);
      ::setenv("VIMO_LOG", "info", 1);
      ::setenv("NO_COLOR", "1", 1);
      ::setenv("TMPDIR", (dir_ / "tmp").c_str(), 1);
      ::setenv("HOME", (dir_ / "home").c_str(), 1);
      ::setenv("SHELL", "/bin/bash", 1);
      ::unsetenv("VIMO_TERMINAL_CWD");
      ::execl(vimo::testing::agent_binary(), vimo::testing::agent_binary(), "run", static_cast<char*>(nullptr));
      ::_exit(127);
    }
    ASSERT_TRUE(server_.wait_until([&] { return count("patch_scan") > 0; }, 60s)) << agent_log();
    // Heartbeats every 2 s from here on, so that a stall shows within a short test. The agent is
    // still starting up (its first collections run beside the session), so this one is not timed.
    ASSERT_TRUE(apply_config(2, 60s)) << agent_log();
  }

  void TearDown() override {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      int status = 0;
      ::waitpid(pid_, &status, 0);
    }
    std::error_code ec;
    fs::remove(kStandin / "launchd" / ".asuser-hold", ec);
    fs::remove(kStandin / "console_user", ec);
    testing::end_desktop_helpers();
  }

  std::string agent_log() const {
    std::ifstream in(log_);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  }
  std::size_t log_count(const std::string& text) const {
    const std::string log = agent_log();
    std::size_t n = 0;
    for (auto at = log.find(text); at != std::string::npos; at = log.find(text, at + 1)) ++n;
    return n;
  }
  void send(std::string text) { server_.send_text(0, std::move(text)); }
  std::size_t count(const std::string& type) const { return server_.report_count(0, type); }
  std::vector<Clock::time_point> heartbeats_since(Clock::time_point since) const {
    std::vector<Clock::time_point> out;
    for (const auto& frame : server_.connection(0).frames) {
      if (frame.kind == testing::RecordedFrame::Kind::Text && frame.at >= since &&
          testing::report_type(frame.payload) == "heartbeat") {
        out.push_back(frame.at);
      }
    }
    return out;
  }

  // Sends a config and waits for the agent to apply it: true when it did within `limit`.
  bool apply_config(int secs, std::chrono::milliseconds limit = 2s) {
    const std::string applied = fmt::format("server pushed new heartbeat interval heartbeat_interval_secs={}", secs);
    const std::size_t before = log_count(applied);
    send(fmt::format(R"({{"type":"config","heartbeat_interval_secs":{}}})", secs));
    const auto sent = Clock::now();
    if (!testing::eventually([&] { return log_count(applied) > before; },
                             std::max<std::chrono::milliseconds>(limit, 30s), 10ms))
      return false;
    const auto took = Clock::now() - sent;
    EXPECT_LE(took, limit) << "config applied after "
                           << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms";
    return took <= limit;
  }

  // The checks after a load: the heartbeats keep their 2 s grid for a while, a config applies
  // within 2 s, and the heartbeats then keep its 3 s grid.
  void expect_a_live_session(Clock::time_point since) {
    ASSERT_TRUE(server_.wait_until([&] { return heartbeats_since(since).size() >= 6; }, 60s)) << agent_log();
    const auto before = heartbeats_since(since);
    ASSERT_TRUE(apply_config(3)) << agent_log();
    const auto changed = Clock::now();
    ASSERT_TRUE(server_.wait_until([&] { return heartbeats_since(changed).size() >= 4; }, 60s)) << agent_log();
    const auto after = heartbeats_since(changed);
    auto expect_grid = [](const std::vector<Clock::time_point>& beats, std::chrono::milliseconds period) {
      for (std::size_t i = 1; i < beats.size(); ++i) {
        const auto gap = std::chrono::duration_cast<std::chrono::milliseconds>(beats[i] - beats[i - 1]);
        EXPECT_GE(gap, period - 1500ms) << "heartbeat " << i;
        EXPECT_LE(gap, period + 1500ms) << "heartbeat " << i;
      }
    };
    expect_grid(before, 2000ms);
    // The first beat after the change may still be on the old grid.
    expect_grid(std::vector<Clock::time_point>(after.begin() + 1, after.end()), 3000ms);
  }

  std::size_t many() const { return 2 * std::max(1u, std::thread::hardware_concurrency()) + 8; }

  testing::TempDir dir_;
  fs::path log_ = dir_ / "agent.log";
  testing::TestManagementServer server_;
  pid_t pid_ = -1;
};

TEST_F(LivenessTest, ATerminalWhoseProgramNeverReadsCostsOnlyItsInput) {
  send(R"({"type":"terminal_request","session_id":"t1"})");
  send(fmt::format(R"({{"type":"terminal_input","session_id":"t1","data_base64":"{}"}})",
                   base64_encode("echo rea''dy; exec sleep 1000\n")));
  ASSERT_TRUE(server_.wait_until([&] { return count("terminal_output") > 0; }, 30s)) << agent_log();
  // Together past the room a terminal has for input.
  std::string paste;
  while (paste.size() < 64 * 1024) paste += "pasted-line-of-text\n";
  const std::string input =
      fmt::format(R"({{"type":"terminal_input","session_id":"t1","data_base64":"{}"}})", base64_encode(paste));
  const auto since = Clock::now();
  for (int i = 0; i < 200; ++i) send(input);
  const std::string refused = R"(terminal is not taking input; input refused session_id="t1")";
  ASSERT_TRUE(testing::eventually([&] { return log_count(refused) > 0; }, 60s)) << agent_log();
  expect_a_live_session(since);
  // What could not be typed is refused and logged once, without its text.
  EXPECT_EQ(log_count(refused), 1u) << agent_log();
  EXPECT_EQ(log_count("pasted-line"), 0u);
}

TEST_F(LivenessTest, ATerminalProgramThatReadsSlowlyGetsAllItWasSentInOrder) {
  send(R"({"type":"terminal_request","session_id":"t2"})");
  // About 1000 bytes every few milliseconds, appended to a file, from a terminal that neither
  // echoes nor waits for whole lines.
  send(fmt::format(R"({{"type":"terminal_input","session_id":"t2","data_base64":"{}"}})",
                   base64_encode("stty -echo -icanon min 1; "
                                 "while dd bs=1000 count=1 status=none >> got.txt; do sleep 0.004; done\n")));
  // The file is there once the loop runs.
  const fs::path got = dir_ / "home" / "got.txt";
  ASSERT_TRUE(testing::eventually([&] { return fs::exists(got); })) << agent_log();
  std::string expected;
  for (int i = 0; i < 400; ++i) {
    std::string message = fmt::format("msg{:03} ", i);
    message.resize(999, '.');
    message += '\n';
    expected += message;
    send(fmt::format(R"({{"type":"terminal_input","session_id":"t2","data_base64":"{}"}})", base64_encode(message)));
  }
  // Input the agent gave up on would leave the file short for good: its warning ends the wait.
  ASSERT_TRUE(testing::eventually(
      [&] { return fs::file_size(got) >= expected.size() || log_count("terminal is not taking input") > 0; }, 120s,
      50ms))
      << agent_log();
  EXPECT_TRUE(testing::read_file(got) == expected) << "the input arrived out of order or with gaps";
  EXPECT_EQ(log_count("terminal is not taking input"), 0u);
}

TEST_F(LivenessTest, AServerThatReadsSlowlyGetsEverythingAScriptPrinted) {
  // The agent's connection may hold all of it (the output's wait for room when the script ends is
  // shown with a small queue in the script's own tests): every byte is delivered all the same.
  constexpr std::size_t kSize = 1024 * 1024;
  const fs::path ended = dir_ / "script-ended";
  // The server reads more slowly than the script prints, and once the script has ended it stops
  // reading for longer than the output's grace after the script's end.
  auto stalled = std::make_shared<std::atomic<bool>>(false);
  server_.on_frame([stalled, ended](std::size_t, const testing::RecordedFrame& frame) {
    if (frame.kind != testing::RecordedFrame::Kind::Text || testing::report_type(frame.payload) != "script_output")
      return;
    const bool stall = fs::exists(ended) && !stalled->exchange(true);
    std::this_thread::sleep_for(stall ? 4000ms : 2ms);
  });
  send(fmt::format(R"({{"type":"run_script","step_id":"big","interpreter":"sh",)"
                   R"("script":"head -c {} /dev/zero | tr '\\0' x; touch {}","timeout_secs":600}})",
                   kSize, ended.string()));
  ASSERT_TRUE(server_.wait_until([&] { return count("script_result") > 0; }, 120s)) << agent_log();
  server_.on_frame(nullptr);
  std::size_t printed = 0;
  bool result_seen = false;
  for (const auto& text : server_.texts(0)) {
    const std::string type = testing::report_type(text);
    if (type == "script_result") {
      result_seen = true;
      EXPECT_NE(text.find(R"("exit_code":0)"), std::string::npos) << text;
    }
    if (type != "script_output") continue;
    EXPECT_FALSE(result_seen) << "output after the result";
    const std::string key = R"("chunk":")";
    const auto from = text.find(key) + key.size();
    const auto to = text.find('"', from);
    ASSERT_NE(to, std::string::npos) << text;
    const std::string chunk = text.substr(from, to - from);
    EXPECT_EQ(chunk.find_first_not_of('x'), std::string::npos);
    printed += chunk.size();
  }
  EXPECT_EQ(printed, kSize);
}

TEST_F(LivenessTest, ScriptsThatSleepHoldNoThread) {
  const auto since = Clock::now();
  for (std::size_t i = 0; i < many(); ++i) {
    send(fmt::format(
        R"({{"type":"run_script","step_id":"s{}","interpreter":"sh","script":"sleep 600","timeout_secs":1200}})", i));
  }
  ASSERT_TRUE(testing::eventually([&] { return log_count("executing script step") >= many(); })) << agent_log();
  expect_a_live_session(since);
  EXPECT_EQ(count("script_result"), 0u);
}

TEST_F(LivenessTest, UnansweredRestartPromptsHoldNoThread) {
  // The console user's session takes no job: every prompt waits for good.
  testing::write_file(kStandin / "console_user", std::string(kUser) + "\n");
  testing::write_file(kStandin / "launchd" / ".asuser-hold", "");
  const auto since = Clock::now();
  for (std::size_t i = 0; i < many(); ++i) {
    send(fmt::format(
        R"({{"type":"command","id":"p{}","kind":"user.reboot_prompt","payload":{{"message":"Restart now?"}}}})", i));
  }
  expect_a_live_session(since);
  EXPECT_EQ(count("user_notification_result"), 0u);
}

TEST_F(LivenessTest, ARunningScriptCostsNoCpuWhileItWaits) {
  // Measured over equal windows, idle and then with one long script running.
  constexpr auto kWindow = 15s;
  const auto idle_start = cpu_time(pid_);
  std::this_thread::sleep_for(kWindow);
  const auto idle = cpu_time(pid_) - idle_start;
  send(R"({"type":"run_script","step_id":"long","interpreter":"sh","script":"sleep 600","timeout_secs":600})");
  ASSERT_TRUE(testing::eventually([&] { return run_shell("pgrep -x -f 'sh .*vimo-script-long.*'") == 0; }))
      << agent_log();
  const auto busy_start = cpu_time(pid_);
  std::this_thread::sleep_for(kWindow);
  const auto busy = cpu_time(pid_) - busy_start;
  RecordProperty("idle_cpu_ms", static_cast<int>(idle.count()));
  RecordProperty("script_cpu_ms", static_cast<int>(busy.count()));
  std::printf("agent CPU over %llds: idle %lld ms, with a waiting script %lld ms\n",
              static_cast<long long>(kWindow.count()), static_cast<long long>(idle.count()),
              static_cast<long long>(busy.count()));
  // A poll of the script every few milliseconds would cost a multiple of the idle figure.
  EXPECT_LE(busy, idle + 150ms);
}

}  // namespace
}  // namespace vimo
