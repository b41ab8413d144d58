// The real agent on the simulated Mac, driven by the test management server: terminals under
// bash and zsh with another user reached through sudo, scripts, the system explorer, notifications
// and the restart prompt, and the log bundle.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>

#include <gtest/gtest.h>

#include "shared/messages/agent_message.h"
#include "src/admin/terminal_input.h"
#include "src/config/config_file.h"
#include "src/logging/logbuf.h"
#include "src/platform/process.h"

#include "tests/support/build_paths.h"
#include "tests/support/config_test_util.h"
#include "tests/support/sandbox_user.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_deadline.h"
#include "tests/support/test_management_server.h"

namespace vimo {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// Each test starts the agent's sanitizer build in the simulated Mac, which a loaded machine slows.
VIMO_TEST_SUITE_DEADLINE(AdministrationTest, 180);

constexpr const char* kUser = "vimouser";
const fs::path kStandin = "/var/lib/vimo-standin";

// Runs `vimo-agent run` with the shell and home given, its output in a file; killed on release.
class Agent {
 public:
  Agent(const std::string& shell, const fs::path& home, const fs::path& log) {
    pid_ = ::fork();
    if (pid_ == 0) {
      int fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      ::dup2(fd, 1);
      ::dup2(fd, 2);
      ::setenv("VIMO_LOG", "info", 1);
      ::setenv("SHELL", shell.c_str(), 1);
      ::setenv("HOME", home.c_str(), 1);
      ::unsetenv("VIMO_TERMINAL_CWD");
      ::execl(vimo::testing::agent_binary(), vimo::testing::agent_binary(), "run", static_cast<char*>(nullptr));
      ::_exit(127);
    }
  }
  ~Agent() {
    ::kill(pid_, SIGKILL);
    int status = 0;
    ::waitpid(pid_, &status, 0);
  }
  pid_t pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
};

int run_shell(const std::string& command) {
  auto done = process::run(process::Command::captured("/bin/sh", {"-c", command}));
  return done.ok() && done->status.code() ? *done->status.code() : -1;
}

// The number of processes named `name` whose parent is `parent`.
int children_named(pid_t parent, const std::string& name) {
  auto done = process::run(process::Command::captured("pgrep", {"-c", "-x", "-P", std::to_string(parent), name}));
  return done.ok() ? std::atoi(done->out.c_str()) : -1;
}

class AdministrationTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    ASSERT_EQ(::geteuid(), 0u) << "runs on the simulated Mac as root";
    ASSERT_EQ(run_shell(std::string("id -u ") + kUser + " >/dev/null 2>&1 || useradd -m " + kUser), 0);
    // zsh asks a user without start-up files to make some.
    ASSERT_EQ(run_shell(fmt::format("echo \"PS1='$ '\" > ~{0}/.zshrc && chown {0} ~{0}/.zshrc", kUser)), 0);
    // The fake osascript runs as the console user and records its call there.
    fs::create_directories(kStandin / "tool-calls");
    fs::create_directories(kStandin / "osascript");
    for (const auto& dir : {kStandin / "tool-calls", kStandin / "osascript"}) ::chmod(dir.c_str(), 0777);
  }

  void SetUp() override {
    testing::write_file(home_ / ".zshrc", "PS1='$ '\n");
    ASSERT_TRUE(testing::save_service_config(server_.base_url(), "dev-1", "tok-1"));
  }

  void start(const std::string& shell = "/bin/bash") {
    agent_ = std::make_unique<Agent>(shell, home_.path(), log_path_);
    // The agent's sanitizer build takes a while to start on a loaded machine.
    ASSERT_TRUE(server_.wait_until([&] { return server_.texts(0).size() >= 4; }, 90s)) << agent_log();
  }
  void send(const std::string& text) { server_.send_text(server_.connection_count() - 1, text); }

  std::vector<AgentMessage> reports() const {
    std::vector<AgentMessage> out;
    for (std::size_t c = 0; c < server_.connection_count(); ++c) {
      for (const auto& t : server_.texts(c)) {
        if (auto m = parse_agent_message(t); m.ok()) out.push_back(std::move(*m));
      }
    }
    return out;
  }
  template <typename T>
  std::vector<T> of() const {
    std::vector<T> out;
    for (auto& m : reports()) {
      if (auto* t = std::get_if<T>(&m)) out.push_back(std::move(*t));
    }
    return out;
  }
  template <typename T>
  bool wait_for(std::size_t n, std::chrono::steady_clock::duration limit = 30s) {
    return server_.wait_until([&] { return of<T>().size() >= n; }, limit);
  }
  std::string terminal_text(const std::string& id) const {
    std::string out;
    for (const auto& t : of<agent::TerminalOutput>()) {
      if (t.session_id != id) continue;
      if (auto bytes = base64_decode_canonical(t.data_base64); bytes.ok()) out += *bytes;
    }
    return out;
  }
  // Waits until the terminal has printed `text` after what it had printed before `from`.
  bool wait_text(const std::string& id, const std::string& text, std::size_t from = 0,
                 std::chrono::steady_clock::duration limit = 30s) {
    return server_.wait_until([&] { return terminal_text(id).find(text, from) != std::string::npos; }, limit);
  }
  void type(const std::string& id, const std::string& text) {
    send(fmt::format(R"({{"type":"terminal_input","session_id":"{}","data_base64":"{}"}})", id, base64_encode(text)));
  }
  void change_user(const std::string& id, const std::string& user) {
    send(fmt::format(R"({{"type":"terminal_change_user","session_id":"{}","user":"{}"}})", id, user));
  }
  std::string agent_log() const { return testing::read_file(log_path_); }

  testing::TestManagementServer server_;
  testing::TempDir home_;
  testing::TempDir work_;
  fs::path log_path_ = work_ / "agent.log";
  std::unique_ptr<Agent> agent_;
};

class TerminalSandboxTest : public AdministrationTest, public ::testing::WithParamInterface<std::string> {};

TEST_P(TerminalSandboxTest, ATerminalSwitchesUsersReattachesAndCloses) {
  const std::string shell = std::filesystem::path(GetParam()).filename();
  start(GetParam());
  send(R"({"type":"terminal_request","session_id":"t1"})");
  type("t1", "echo h''i; stty size\n");
  ASSERT_TRUE(wait_text("t1", "hi")) << terminal_text("t1") << agent_log();
  ASSERT_TRUE(wait_text("t1", "24 80")) << terminal_text("t1");
  send(R"({"type":"terminal_resize","session_id":"t1","cols":132,"rows":50})");
  type("t1", "stty size\n");
  ASSERT_TRUE(wait_text("t1", "50 132")) << terminal_text("t1");

  // Another request reattaches: still one shell.
  send(R"({"type":"terminal_request","session_id":"t1","user":"root"})");
  type("t1", "echo m''ark1\n");
  ASSERT_TRUE(wait_text("t1", "mark1"));
  EXPECT_EQ(children_named(agent_->pid(), shell), 1);

  // Unpadded Base64 is dropped.
  send(R"({"type":"terminal_input","session_id":"t1","data_base64":"ZWNobyBsZWFrCg"})");
  std::size_t mark = terminal_text("t1").size();
  change_user("t1", "nosuchuser");
  ASSERT_TRUE(
      wait_text("t1", "[user change failed: user 'nosuchuser' not available: sudo: unknown user nosuchuser", mark))
      << terminal_text("t1");
  EXPECT_EQ(terminal_text("t1").find("leak"), std::string::npos);
  EXPECT_NE(agent_log().find("invalid base64 in terminal input"), std::string::npos);

  // The old shell stays; it ignores the hang-up and is killed about 2 s after the change begins.
  type("t1", "trap '' HUP; echo tr''apped\n");
  ASSERT_TRUE(wait_text("t1", "trapped"));
  mark = terminal_text("t1").size();
  const auto asked = std::chrono::steady_clock::now();
  change_user("t1", kUser);
  ASSERT_TRUE(wait_text("t1", std::string("[switched to user: ") + kUser + "]", mark)) << terminal_text("t1");
  const auto took = std::chrono::steady_clock::now() - asked;
  EXPECT_GE(took, 1900ms);
  EXPECT_LT(took, 6s);
  EXPECT_NE(agent_log().find("terminal shell ignored kill signal; forcing termination"), std::string::npos);
  mark = terminal_text("t1").size();
  type("t1", "id -un\n");
  ASSERT_TRUE(wait_text("t1", std::string(kUser) + "\r\n", mark)) << terminal_text("t1");

  change_user("t1", "default");
  ASSERT_TRUE(wait_text("t1", "[switched to user: agent default]", mark));
  mark = terminal_text("t1").size();
  change_user("t1", " Default ");
  ASSERT_TRUE(wait_text("t1", "[already running as agent default]", mark));
  type("t1", "id -un\n");
  ASSERT_TRUE(wait_text("t1", "root\r\n", mark));

  send(R"({"type":"terminal_close","session_id":"t1"})");
  ASSERT_TRUE(wait_for<agent::TerminalClosed>(1));
  EXPECT_EQ(of<agent::TerminalClosed>()[0].reason, "closed by operator");
  EXPECT_TRUE(server_.wait_until([&] { return children_named(agent_->pid(), shell) == 0; }, 10s));

  // A connection that drops takes its terminals with it.
  send(R"({"type":"terminal_request","session_id":"t2"})");
  type("t2", "echo up\n");
  ASSERT_TRUE(wait_text("t2", "up"));
  EXPECT_EQ(children_named(agent_->pid(), shell), 1);
  server_.drop(0);
  EXPECT_TRUE(server_.wait_until([&] { return children_named(agent_->pid(), shell) == 0; }, 10s));
}

INSTANTIATE_TEST_SUITE_P(Shells, TerminalSandboxTest, ::testing::Values("/bin/bash", "/bin/zsh"),
                         [](const auto& info) { return std::filesystem::path(info.param).filename().string(); });

// Leaves the stand-in's console user and dialog answer as they were found.
struct ConsoleUserAtTheMac {
  explicit ConsoleUserAtTheMac(const std::string& user) {
    testing::write_file(kStandin / "console_user", user + "\n");
    testing::write_file(kStandin / "osascript" / "dialog-answer", "Restart now\n");
  }
  ~ConsoleUserAtTheMac() {
    std::error_code ec;
    fs::remove(kStandin / "console_user", ec);
    fs::remove(kStandin / "osascript" / "dialog-answer", ec);
    testing::end_desktop_helpers();
  }
};

std::string read_if_there(const fs::path& path) { return fs::exists(path) ? testing::read_file(path) : ""; }

TEST_F(AdministrationTest, NotificationsReachOsascriptExactlyAndARestartFollowsRestartNow) {
  ConsoleUserAtTheMac at_the_mac(kUser);
  const std::string shutdown_calls = read_if_there(kStandin / "tool-calls" / "shutdown.log");
  start();
  const std::string title(100, 't');
  send(R"({"type":"command","id":"n1","kind":"user.notify","payload":{"title":")" + title +
       R"(","message":"say \"hi\" \\ there\nsecond\tline"}})");
  ASSERT_TRUE(wait_for<agent::UserNotificationResult>(1)) << agent_log();
  auto first = of<agent::UserNotificationResult>()[0];
  EXPECT_TRUE(first.success) << first.message;
  EXPECT_EQ(first.message, "Notification displayed to the interactive user");
  EXPECT_EQ(testing::read_file(kStandin / "osascript" / "last-script"),
            R"(display notification "say \"hi\" \\ there second line" with title ")" + std::string(80, 't') + "\"");

  send(R"({"type":"command","id":"n2","kind":"user.notify","payload":{}})");
  ASSERT_TRUE(wait_for<agent::UserNotificationResult>(2));
  EXPECT_EQ(of<agent::UserNotificationResult>()[1].message, "notification body is empty");

  send(R"({"type":"command","id":"n3","kind":"user.reboot_prompt","payload":{"message":"Updates are ready"}})");
  ASSERT_TRUE(wait_for<agent::PowerActionResult>(1)) << agent_log();
  auto results = of<agent::UserNotificationResult>();
  ASSERT_EQ(results.size(), 3u);
  EXPECT_EQ(results[2].command_id, "n3");
  EXPECT_EQ(results[2].message, "User selected Restart now");
  auto power = of<agent::PowerActionResult>()[0];
  EXPECT_EQ(power.action, PowerAction::Reboot);
  EXPECT_TRUE(power.success);
  EXPECT_EQ(power.message, "ok");
  EXPECT_EQ(read_if_there(kStandin / "tool-calls" / "shutdown.log"), shutdown_calls + "-r now\n");
  // The result comes before the restart's report.
  std::size_t result_at = 0, power_at = 0, i = 0;
  for (const auto& m : reports()) {
    ++i;
    if (auto* r = std::get_if<agent::UserNotificationResult>(&m); r && r->command_id == "n3") result_at = i;
    if (std::holds_alternative<agent::PowerActionResult>(m)) power_at = i;
  }
  EXPECT_LT(result_at, power_at);

  // Nobody at the console: nothing runs.
  fs::remove(kStandin / "console_user");
  fs::remove(kStandin / "osascript" / "last-script");
  send(R"({"type":"command","id":"n4","kind":"user.notify","payload":{"message":"x"}})");
  ASSERT_TRUE(wait_for<agent::UserNotificationResult>(4));
  EXPECT_EQ(of<agent::UserNotificationResult>()[3].message, "no interactive macOS console user");
  EXPECT_FALSE(fs::exists(kStandin / "osascript" / "last-script"));
}

TEST_F(AdministrationTest, ScriptsTheExplorerAndTheLogBundleAnswerTheServer) {
  start();
  send(
      R"({"type":"run_script","step_id":"s1","interpreter":"/bin/zsh","script":"echo out; echo err >&2","timeout_secs":5})");
  ASSERT_TRUE(wait_for<agent::ScriptResult>(1)) << agent_log();
  EXPECT_EQ(of<agent::ScriptResult>()[0].exit_code, std::optional<std::int32_t>(0));
  EXPECT_EQ(of<agent::ScriptOutput>().size(), 2u);

  auto sleeper = process::Child::spawn(process::Command::inherited("sleep", {"100"}));
  ASSERT_TRUE(sleeper.ok());
  send(R"({"type":"system_explorer_request","session_id":"e1"})");
  send(fmt::format(
      R"({{"type":"system_explorer_action","session_id":"e1","action":{{"kind":"process_force_kill","pid":{}}}}})",
      sleeper->pid()));
  for (std::uint64_t pid : {std::uint64_t{0}, std::uint64_t{4294967295u}, static_cast<std::uint64_t>(agent_->pid())}) {
    send(fmt::format(
        R"({{"type":"system_explorer_action","session_id":"e1","action":{{"kind":"process_stop","pid":{}}}}})", pid));
  }
  send(
      R"({"type":"system_explorer_action","session_id":"e1","action":{"kind":"service_stop","name":"com.vimo.agent"}})");
  ASSERT_TRUE(wait_for<agent::SystemExplorerActionResult>(5)) << agent_log();
  auto snapshot = of<agent::SystemExplorerResult>().at(0);
  EXPECT_TRUE(snapshot.success);
  EXPECT_TRUE(std::any_of(snapshot.processes.begin(), snapshot.processes.end(),
                          [&](const ProcessInfo& p) { return p.pid == static_cast<std::uint32_t>(agent_->pid()); }));
  auto actions = of<agent::SystemExplorerActionResult>();
  EXPECT_TRUE(actions[0].success);
  for (std::size_t i = 1; i < actions.size(); ++i) {
    EXPECT_FALSE(actions[i].success) << i;
    EXPECT_EQ(actions[i].message, "system explorer action failed");
  }
  auto ended = sleeper->wait_within(5s);
  ASSERT_TRUE(ended.ok() && *ended);
  EXPECT_EQ((*ended)->signal(), std::optional<int>(SIGKILL));

  send(R"({"type":"remote_desktop_logs_request","request_id":"l1"})");
  ASSERT_TRUE(wait_for<agent::RemoteDesktopLogsResponse>(1));
  auto logs = of<agent::RemoteDesktopLogsResponse>()[0];
  EXPECT_FALSE(logs.lines.empty());
  ASSERT_TRUE(logs.archive_base64.has_value());
  auto zip = base64_decode_canonical(*logs.archive_base64);
  ASSERT_TRUE(zip.ok());
  testing::write_file(work_ / "bundle.zip", *zip);
  EXPECT_EQ(run_shell("unzip -t " + (work_ / "bundle.zip").string() + " >/dev/null"), 0);
}

}  // namespace
}  // namespace vimo
