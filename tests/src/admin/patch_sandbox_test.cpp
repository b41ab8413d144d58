// Patching on the simulated Mac with the fake softwareupdate, brew and shutdown: the tools' runs,
// the scans of a session, and the real agent against the test management server (installs in one
// batch, removals, a resume after the agent was killed), and reboot-until-done across restarts.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "src/admin/patch_install.h"
#include "src/admin/patch_queue_file.h"
#include "src/admin/patch_scan.h"
#include "src/base/unique_fd.h"
#include "src/config/config_file.h"
#include "src/platform/host_info.h"
#include "src/service/session.h"

#include "tests/support/block.h"
#include "tests/support/build_paths.h"
#include "tests/support/config_test_util.h"
#include "tests/support/eventually.h"
#include "tests/support/patch_operations.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_deadline.h"
#include "tests/support/test_management_server.h"

namespace vimo {
namespace {

// A session starts the agent's program, some of them twice or three times.
VIMO_TEST_SUITE_DEADLINE(PatchAgentTest, 240);
// Each install and removal runs the stand-in tools through a shell or two; a loaded machine's
// sanitizer build takes over a minute for the whole table.
VIMO_TEST_SUITE_DEADLINE(PatchSandboxTest, 240);

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::install_patch;
using testing::uninstall_patch;

const fs::path kStandin = "/var/lib/vimo-standin";
const fs::path kUpdates = kStandin / "softwareupdate" / "updates";
const fs::path kFormulae = kStandin / "brew" / "formulae";
const fs::path kServiceQueueFile = "/Library/Application Support/vimo/patch-queue.json";

// The exact output of the fake softwareupdate installing the update titled `title`.
std::string installed_text(const std::string& title) {
  return fmt::format(
      "Software Update Tool\n\nFinding available software\n\nDownloading {0}\nDownloaded {0}\nInstalling {0}\n"
      "Done with {0}\nDone.",
      title);
}

// The calls a fake tool logged, one a line (the tool's name first).
std::vector<std::string> tool_calls(const std::string& starting_with = "") {
  std::vector<std::string> out;
  for (auto& line : testing::lines_of(testing::read_file(kStandin / "tool-calls" / "all.log"))) {
    if (line.starts_with(starting_with)) out.push_back(line);
  }
  return out;
}

// Whether a process whose command line holds `needle` runs (in the simulated Mac's PID namespace).
bool process_running(const std::string& needle) {
  for (const auto& entry : fs::directory_iterator("/proc")) {
    const std::string name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::error_code ec;
    std::string cmdline;
    try {
      cmdline = testing::read_file(entry.path() / "cmdline");
    } catch (...) {
      continue;
    }
    std::replace(cmdline.begin(), cmdline.end(), '\0', ' ');
    if (cmdline.find(needle) != std::string::npos) return true;
  }
  return false;
}

// Waits until no process whose command line holds `needle` runs.
void wait_until_gone(const std::string& needle) {
  ASSERT_TRUE(testing::eventually([&] { return !process_running(needle); })) << needle << " still runs";
}

// One line per patch message: what the server sees of it.
std::string describe(const std::string& text) {
  auto parsed = parse_agent_message(text);
  if (!parsed.ok()) return "unreadable " + text;
  if (const auto* p = std::get_if<agent::PatchInstallProgress>(&*parsed)) {
    return fmt::format("progress {} {} {} {} {}", p->attempt_id, json::wire_name(p->step), json::wire_name(p->status),
                       p->progress_percent.value_or(0), p->message);
  }
  if (const auto* r = std::get_if<agent::PatchInstallResult>(&*parsed)) {
    return fmt::format("result {} {} {} {} {}", r->attempt_id, r->success, r->outcome, r->reboot_required, r->message);
  }
  if (const auto* r = std::get_if<agent::PowerActionResult>(&*parsed)) {
    return fmt::format("power {} {} {}", json::wire_name(r->action), r->success, r->message);
  }
  return testing::report_type(text);
}

std::string command_text(const std::string& id, const std::string& kind, const std::string& payload) {
  return fmt::format(R"({{"type":"command","id":"{}","kind":"{}","payload":{}}})", id, kind, payload);
}

class PatchSandboxTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(::geteuid(), 0u) << "runs on the simulated Mac as root";
    std::error_code ignored;
    for (const char* sub : {"softwareupdate", "brew", "tool-calls"}) fs::remove_all(kStandin / sub, ignored);
    fs::create_directories(kUpdates.parent_path());
    fs::create_directories(kFormulae.parent_path());
    fs::remove(kServiceQueueFile, ignored);
  }
  // LABEL TITLE VERSION ACTION DELAY RESULT, one update a line.
  void offer_updates(const std::vector<std::string>& lines) {
    std::string text;
    for (const auto& l : lines) text += l + "\n";
    testing::write_file(kUpdates, text);
  }
  static std::string update(const std::string& label, const std::string& title, const std::string& action = "",
                            const std::string& delay = "0", const std::string& result = "ok") {
    return fmt::format("{}\t{}\t1.0\t100\t{}\t{}\t{}", label, title, action, delay, result);
  }
  void brew_formulae(const std::string& text) { testing::write_file(kFormulae, text); }
};

TEST_F(PatchSandboxTest, InstallsAndRemovalsRunTheToolsAsTheyShould) {
  offer_updates({update("X-1", "Y Update"), update("Z-2", "Z Thing", "", "0", "fail")});
  brew_formulae("wget\t\t1.24\ncurl\t8.0\t8.1\njq\t1.6\t1.6\n");
  struct Case {
    std::string id;
    PatchOutcome expected;
  };
  const Case installs[] = {
      {"X-1", PatchOutcome::succeeded(installed_text("Y Update"))},
      {"Z-2", PatchOutcome::failed("Failed to install Z Thing")},
      {"Label: X-1", PatchOutcome::failed("Label: X-1: No such update\nNo updates are available.")},
      {"3pp:homebrew.wget", PatchOutcome::succeeded("==> Installing wget\n==> Pouring "
                                                    "wget--1.24.arm64_sonoma.bottle.tar.gz\n/opt/homebrew/Cellar/wget/"
                                                    "1.24: 91 files, 4.5MB")},
      {"3pp:curl", PatchOutcome::succeeded("==> Upgrading curl\n  8.0 -> 8.1\n==> Pouring "
                                           "curl--8.1.arm64_sonoma.bottle.tar.gz\n/opt/homebrew/Cellar/curl/8.1: 91 "
                                           "files, 4.5MB")},
      {"3pp:homebrew.nope", PatchOutcome::failed("Error: No available formula with the name \"nope\".")},
  };
  for (const auto& c : installs) EXPECT_EQ(install_patch(c.id), c.expected) << c.id;
  EXPECT_EQ(tool_calls(), (std::vector<std::string>{
                              "softwareupdate --install --restart X-1",
                              "softwareupdate --install --restart Z-2",
                              "softwareupdate --install --restart Label:\\ X-1",
                              "brew upgrade --formula wget",
                              "brew install --formula wget",
                              "brew upgrade --formula curl",
                              "brew upgrade --formula nope",
                              "brew install --formula nope",
                          }));

  EXPECT_EQ(uninstall_patch("3pp:homebrew.jq"),
            PatchOutcome::succeeded("Uninstalling /opt/homebrew/Cellar/jq/1.6... (12 files, 1.2MB)"));
  EXPECT_EQ(uninstall_patch("3pp:homebrew.jq"),
            PatchOutcome::failed("Error: No installed keg or cask with the name \"jq\""));
  EXPECT_EQ(tool_calls("brew uninstall"),
            (std::vector<std::string>{"brew uninstall --formula jq", "brew uninstall --formula jq"}));
}

TEST_F(PatchSandboxTest, AnInstallPastItsLimitIsReportedAndLeftRunning) {
  // The install takes far longer than its limit and the room a loaded machine needs.
  offer_updates({update("SLOW-1", "Slow", "", "8")});
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(install_patch("SLOW-1", 1s), PatchOutcome::failed("Patch install timed out after 1s"));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  // Not killed at the limit.
  EXPECT_TRUE(process_running("--install --restart SLOW-1"));
  wait_until_gone("--install --restart SLOW-1");
}

TEST_F(PatchSandboxTest, TheScanListsTheFakesUpdates) {
  offer_updates({update("X-1", "Y Update", "restart"), update("Z-2", "Z Thing")});
  brew_formulae("wget\t1.21\t1.24\njq\t1.7\t1.7\n");
  testing::write_file(kStandin / "brew" / "casks", "firefox\t120.0\t121.0\n");
  PatchScanSnapshot scan = scan_macos_patches();
  EXPECT_EQ(scan.error, std::nullopt);
  ASSERT_EQ(scan.patches.size(), 4u);
  EXPECT_EQ(scan.patches[0].patch_id, "Label: X-1");
  EXPECT_EQ(scan.patches[0].title, "Y Update");
  // "Action: restart" stands on the title line, which is not looked at for it.
  EXPECT_FALSE(scan.patches[0].reboot_required);
  EXPECT_EQ(scan.patches[1].patch_id, "Label: Z-2");
  EXPECT_EQ(scan.patches[2].patch_id, "3pp:homebrew.wget");
  EXPECT_EQ(scan.patches[2].app_current_version, "1.21");
  EXPECT_EQ(scan.patches[3].patch_id, "3pp:homebrew.firefox");
  EXPECT_EQ(scan.patches[3].app_current_version, "120.0");
  EXPECT_EQ(scan.os_version, os_product_version_text().value_or("unknown"));

  offer_updates({});
  testing::write_file(kStandin / "softwareupdate" / "list-status", "1\nCan't connect to the update server\n");
  brew_formulae("");
  fs::remove(kStandin / "brew" / "casks");
  scan = scan_macos_patches();
  ASSERT_TRUE(scan.error.has_value());
  EXPECT_EQ(scan.error->message,
            "softwareupdate failed: Can't connect to the update server\n\nSoftware Update Tool\n\nFinding available "
            "software\n");
}

// A session of this process whose 6-hour patch-scan timer fires at once and then every second (every
// other timing keeps its length), with the default (real) collectors.
TEST_F(PatchSandboxTest, ASessionScansAtItsStartAndOnItsTimer) {
  offer_updates({update("X-1", "Y Update")});
  brew_formulae("wget\t1.21\t1.24\n");
  auto rt = std::move(*Runtime::create({2, 2}));
  testing::TestManagementServer server;
  SessionEnv env(rt->blocking_pool());
  env.timings.patch_scan_timer = SessionTimings::ReportTimer{.first_delay = 0s, .period = 1s};
  AgentConfig config;
  config.server_url = server.base_url();
  config.device_id = "abc";
  config.device_token = SecretString("tok");
  auto done = testing::start_task(*rt, run_server_session(config.server_url, "/nonexistent/agent.toml", config, env));
  auto scans = [&] {
    std::vector<std::string> out;
    for (const auto& t : server.texts(0)) {
      if (testing::report_type(t) == "patch_scan") out.push_back(t);
    }
    return out;
  };
  // Each scan runs the update and package tools; on a loaded machine each start of one can take seconds.
  ASSERT_TRUE(server.wait_until([&] { return scans().size() >= 2; }, 120s));
  server.close(0);
  const Status ended = done.get();
  EXPECT_TRUE(ended.ok()) << ended.error().chain_text();
  for (const auto& text : scans()) {
    EXPECT_NE(text.find(R"("patch_id":"Label: X-1")"), std::string::npos) << text;
    EXPECT_NE(text.find(R"("patch_id":"3pp:homebrew.wget")"), std::string::npos) << text;
  }
  EXPECT_EQ(testing::report_type(server.texts(0)[3]), "patch_scan");
}

// `vimo-agent run` with its output in a file; killed when the object goes.
class RunningAgent {
 public:
  explicit RunningAgent(const fs::path& log) {
    pid_ = ::fork();
    if (pid_ == 0) {
      int fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
      ::dup2(fd, 1);
      ::dup2(fd, 2);
      ::setenv("VIMO_LOG", "info", 1);
      ::setenv("NO_COLOR", "1", 1);
      ::execl(vimo::testing::agent_binary(), vimo::testing::agent_binary(), "run", static_cast<char*>(nullptr));
      ::_exit(127);
    }
  }
  ~RunningAgent() { kill(); }
  void kill() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    int status = 0;
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
  }

 private:
  pid_t pid_ = -1;
};

class PatchAgentTest : public PatchSandboxTest {
 protected:
  void SetUp() override {
    PatchSandboxTest::SetUp();
    ASSERT_TRUE(testing::save_service_config(server.base_url(), "abc", "tok-patch"));
  }
  // The patch messages of a connection, described.
  std::vector<std::string> patch_messages(std::size_t connection = 0) {
    std::vector<std::string> out;
    for (const auto& t : server.texts(connection)) {
      const std::string type = testing::report_type(t);
      if (type.starts_with("patch_install") || type == "power_action_result") out.push_back(describe(t));
    }
    return out;
  }
  std::size_t results(std::size_t connection = 0) {
    std::size_t n = 0;
    for (const auto& m : patch_messages(connection)) n += m.starts_with("result");
    return n;
  }
  bool greeted(std::size_t connection = 0) {
    return server.connection_count() > connection && server.texts(connection).size() >= 4;
  }

  testing::TempDir dir;
  fs::path agent_log = dir / "agent.log";
  testing::TestManagementServer server;
};

TEST_F(PatchAgentTest, ScansInstallsInOneBatchAndRemoves) {
  offer_updates({update("X-1", "Y Update"), update("Z-2", "Z Thing", "", "0", "fail")});
  brew_formulae("wget\t\t1.24\ncurl\t8.0\t8.1\n");
  RunningAgent agent(agent_log);
  ASSERT_TRUE(server.wait_until([&] { return greeted(); }, 30s));
  const auto greeting = server.texts(0);
  EXPECT_EQ(testing::report_type(greeting[3]), "patch_scan");
  EXPECT_NE(greeting[3].find(R"("patch_id":"Label: X-1")"), std::string::npos) << greeting[3];
  EXPECT_NE(greeting[3].find(R"("patch_id":"3pp:homebrew.curl")"), std::string::npos) << greeting[3];

  server.send_text(0, command_text("s1", "patch.scan", "null"));
  ASSERT_TRUE(server.wait_until(
      [&] {
        std::size_t n = 0;
        for (const auto& t : server.texts(0)) n += testing::report_type(t) == "patch_scan";
        return n >= 2;
      },
      30s));

  server.send_text(0, command_text("c1", "patch.install", R"({"patch_id":"X-1","title":"Y Update"})"));
  std::this_thread::sleep_for(1s);
  server.send_text(0, command_text("c2", "patch.install", R"({"patch_id":"3pp:homebrew.wget"})"));
  server.send_text(0, command_text("c1", "patch.install", R"({"patch_id":"X-1","title":"again"})"));
  std::this_thread::sleep_for(1s);
  server.send_text(0,
                   command_text("c3", "patch.install",
                                R"({"patch_id":"Z-2","title":"Z","kb_article_ids":["KB1",2],"reboot_until_done":1})"));
  server.send_text(0, command_text("c4", "patch.install", R"({"title":"no id"})"));
  ASSERT_TRUE(server.wait_until([&] { return results() >= 3; }, 40s)) << testing::read_file(agent_log);
  EXPECT_EQ(patch_messages(), (std::vector<std::string>{
                                  "progress c1 accepted succeeded 5 Queued for install: Y Update",
                                  "progress c2 accepted succeeded 5 Queued for install: 3pp:homebrew.wget",
                                  "progress c3 accepted succeeded 5 Queued for install: Z",
                                  "progress c1 installing running 40 Installing as part of a batch of 3",
                                  "progress c2 installing running 40 Installing as part of a batch of 3",
                                  "progress c3 installing running 40 Installing as part of a batch of 3",
                                  "result c1 true succeeded false " + installed_text("Y Update"),
                                  "result c2 true succeeded false ==> Installing wget\n==> Pouring "
                                  "wget--1.24.arm64_sonoma.bottle.tar.gz\n/opt/homebrew/Cellar/wget/1.24: 91 files, "
                                  "4.5MB",
                                  "result c3 false failed false Failed to install Z Thing",
                              }));
  EXPECT_EQ(tool_calls("softwareupdate --install").size() + tool_calls("brew upgrade").size() +
                tool_calls("brew install").size(),
            4u);
  std::vector<std::string> installs;
  // The installs and upgrades, in order (the inventory's listings run beside them).
  for (const auto& call : tool_calls()) {
    if (call.rfind("softwareupdate --install", 0) == 0 || call.rfind("brew upgrade", 0) == 0 ||
        call.rfind("brew install", 0) == 0)
      installs.push_back(call);
  }
  EXPECT_EQ(installs,
            (std::vector<std::string>{"softwareupdate --install --restart X-1", "brew upgrade --formula wget",
                                      "brew install --formula wget", "softwareupdate --install --restart Z-2"}));
  EXPECT_FALSE(fs::exists(kServiceQueueFile));
  EXPECT_NE(testing::read_file(agent_log).find("patch command missing patch_id"), std::string::npos);

  // An operating-system update cannot be removed; a Homebrew package can.
  server.send_text(0, command_text("u1", "patch.uninstall", R"({"patch_id":"X-1","title":"Y Update"})"));
  server.send_text(0, command_text("u2", "patch.uninstall", R"({"patch_id":"3pp:homebrew.curl"})"));
  ASSERT_TRUE(server.wait_until([&] { return results() >= 5; }, 30s));
  // Each removal's messages in order (the two removals run side by side).
  auto of = [&](const std::string& id) {
    std::vector<std::string> out;
    for (const auto& m : patch_messages()) {
      if (m.find(" " + id + " ") != std::string::npos) out.push_back(m);
    }
    return out;
  };
  EXPECT_EQ(of("u1"), (std::vector<std::string>{
                          "progress u1 accepted succeeded 5 Uninstall request accepted for Y Update",
                          "progress u1 installing running 40 Removing the selected application",
                          "result u1 false unsupported false Native OS update rollback is not supported; only "
                          "explicitly uninstall-capable third-party applications can be removed.",
                      }));
  EXPECT_EQ(of("u2"), (std::vector<std::string>{
                          "progress u2 accepted succeeded 5 Uninstall request accepted for 3pp:homebrew.curl",
                          "progress u2 installing running 40 Removing the selected application",
                          "result u2 true succeeded false Uninstalling /opt/homebrew/Cellar/curl/8.0... (12 files, "
                          "1.2MB)",
                      }));
  EXPECT_EQ(tool_calls("brew uninstall"), std::vector<std::string>{"brew uninstall --formula curl"});
}

TEST_F(PatchAgentTest, ARemovalDuringASlowInstallWaitsForIt) {
  offer_updates({update("SLOW-1", "Slow", "", "2")});
  brew_formulae("jq\t1.6\t1.7\n");
  RunningAgent agent(agent_log);
  ASSERT_TRUE(server.wait_until([&] { return greeted(); }, 30s));
  server.send_text(0, command_text("c1", "patch.install", R"({"patch_id":"SLOW-1","title":"Slow"})"));
  ASSERT_TRUE(server.wait_until([&] { return patch_messages().size() >= 2; }, 30s));
  ASSERT_TRUE(server.wait_until([&] { return !tool_calls("softwareupdate --install").empty(); }, 10s));
  server.send_text(0, command_text("u1", "patch.uninstall", R"({"patch_id":"3pp:homebrew.jq","title":"jq"})"));
  ASSERT_TRUE(server.wait_until([&] { return results() >= 2; }, 30s));
  auto messages = patch_messages();
  ASSERT_EQ(messages.size(), 6u);
  EXPECT_EQ(std::vector<std::string>(messages.begin(), messages.begin() + 3),
            (std::vector<std::string>{
                "progress c1 accepted succeeded 5 Queued for install: Slow",
                "progress c1 installing running 40 Installing as part of a batch of 1",
                "progress u1 accepted succeeded 5 Uninstall request accepted for jq",
            }));
  std::vector<std::string> rest(messages.begin() + 3, messages.end());
  std::sort(rest.begin(), rest.end());
  EXPECT_EQ(rest, (std::vector<std::string>{
                      "progress u1 installing running 40 Removing the selected application",
                      "result c1 true succeeded false " + installed_text("Slow"),
                      "result u1 true succeeded false Uninstalling /opt/homebrew/Cellar/jq/1.6... (12 files, 1.2MB)",
                  }));
  // The removal started only once the two-second installation had ended.
  std::optional<std::chrono::steady_clock::time_point> announced, removing;
  for (const auto& frame : server.connection(0).frames) {
    if (frame.kind != testing::RecordedFrame::Kind::Text) continue;
    const std::string d = describe(frame.payload);
    if (d.starts_with("progress c1 installing")) announced = frame.at;
    if (d.starts_with("progress u1 installing")) removing = frame.at;
  }
  ASSERT_TRUE(announced && removing);
  EXPECT_GE(*removing - *announced, 1500ms);
  EXPECT_EQ(tool_calls("brew uninstall"), std::vector<std::string>{"brew uninstall --formula jq"});
}

TEST_F(PatchAgentTest, AQueuedInstallSurvivesTheAgentBeingKilled) {
  offer_updates({update("SLOW-1", "Slow", "", "2")});
  {
    RunningAgent agent(agent_log);
    ASSERT_TRUE(server.wait_until([&] { return greeted(); }, 30s));
    server.send_text(0, command_text("c1", "patch.install", R"({"patch_id":"SLOW-1","title":"Slow"})"));
    ASSERT_TRUE(server.wait_until([&] { return !tool_calls("softwareupdate --install").empty(); }, 30s));
    agent.kill();
  }
  Persisted left = load_patch_queue(kServiceQueueFile);
  ASSERT_EQ(left.jobs.size(), 1u);
  EXPECT_EQ(left.jobs[0].attempt_id, "c1");
  // The update is still offered when the service starts again.
  wait_until_gone("--install --restart SLOW-1");
  offer_updates({update("SLOW-1", "Slow")});

  RunningAgent again(agent_log);
  ASSERT_TRUE(server.wait_until([&] { return results(1) >= 1; }, 40s)) << testing::read_file(agent_log);
  EXPECT_EQ(patch_messages(1), (std::vector<std::string>{
                                   "progress c1 installing running 40 Installing as part of a batch of 1",
                                   "result c1 true succeeded false " + installed_text("Slow"),
                               }));
  EXPECT_FALSE(fs::exists(kServiceQueueFile));
  const std::string log = testing::read_file(agent_log);
  EXPECT_NE(log.find("resuming persisted patch queue after restart"), std::string::npos) << log;

  // A reconnect of the same process does not resume again.
  server.drop(1);
  ASSERT_TRUE(server.wait_until([&] { return greeted(2); }, 30s));
  std::this_thread::sleep_for(500ms);
  EXPECT_TRUE(patch_messages(2).empty());
  EXPECT_EQ(tool_calls("softwareupdate --install").size(), 2u);
}

// patch-queue.json as a FIFO (which would hold the read for good), as a link to /dev/zero (which
// would never end) and as a 1 GB file: each start names it in a warning, and installs work on.
TEST_F(PatchAgentTest, AnUnusableQueueFileIsNamedAndTheQueueWorksOn) {
  struct Case {
    const char* name;
    std::function<void()> make;
  };
  const Case cases[] = {
      {"fifo", [] { ASSERT_EQ(::mkfifo(kServiceQueueFile.c_str(), 0600), 0); }},
      {"link", [] { fs::create_symlink("/dev/zero", kServiceQueueFile); }},
      {"1 GB file",
       [] {
         UniqueFd fd(::open(kServiceQueueFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600));
         ASSERT_TRUE(fd);
         ASSERT_EQ(::ftruncate(fd.get(), 1'000'000'000), 0);
       }},
  };
  std::size_t connection = 0;
  for (const Case& c : cases) {
    fs::create_directories(kServiceQueueFile.parent_path());
    std::error_code ignored;
    fs::remove(kServiceQueueFile, ignored);
    c.make();
    // An installed update is no longer offered: each start has it offered afresh.
    offer_updates({update("X-1", "Y Update")});
    RunningAgent agent(agent_log);
    ASSERT_TRUE(server.wait_until([&] { return greeted(connection); }, 30s)) << c.name;
    auto warned = [&] {
      std::size_t n = 0;
      for (const auto& line : testing::lines_of(testing::read_file(agent_log)))
        n += line.find("ignoring unusable patch queue file") != std::string::npos;
      return n;
    };
    ASSERT_TRUE(server.wait_until([&] { return warned() >= connection + 1; }, 30s))
        << c.name << testing::read_file(agent_log);
    server.send_text(connection, command_text(fmt::format("q{}", connection), "patch.install",
                                              R"({"patch_id":"X-1","title":"Y Update"})"));
    ASSERT_TRUE(server.wait_until([&] { return results(connection) >= 1; }, 40s))
        << c.name << testing::read_file(agent_log);
    const auto messages = patch_messages(connection);
    EXPECT_EQ(messages.back(), fmt::format("result q{} true succeeded false ", connection) + installed_text("Y Update"))
        << c.name;
    agent.kill();
    EXPECT_FALSE(fs::exists(fs::symlink_status(kServiceQueueFile))) << c.name;  // replaced, then removed when done
    ++connection;
  }
  EXPECT_NE(testing::read_file(agent_log).find("reason=it is not a regular file"), std::string::npos);
}

// Each run of the runner program is one start of the service: it resumes the queue, the installer
// asks for a reboot, and reboot-until-done restarts the machine, three times; the fourth start
// gives up.
TEST_F(PatchSandboxTest, RebootUntilDoneRestartsThreeTimesThenGivesUp) {
  testing::TempDir dir;
  const fs::path file = dir / "patch-queue.json";
  Persisted stored;
  Job job;
  job.attempt_id = "a1";
  job.patch_id = "X-1";
  job.title = "X";
  job.reboot_until_done = true;
  stored.jobs.push_back(job);
  save_patch_queue(stored, file);
  auto run_once = [&] {
    const std::string command = fmt::format("'{}' '{}'", VIMO_PATCH_QUEUE_RUNNER, file.string());
    std::string out;
    FILE* pipe = ::popen(command.c_str(), "r");
    if (pipe == nullptr) return out;
    char buffer[4096];
    while (std::size_t n = std::fread(buffer, 1, sizeof buffer, pipe)) out.append(buffer, n);
    EXPECT_EQ(::pclose(pipe), 0);
    std::vector<std::string> described;
    for (const auto& line : testing::lines_of(out)) described.push_back(describe(line));
    return fmt::format("{}", fmt::join(described, " | "));
  };
  for (std::uint32_t run = 1; run <= 3; ++run) {
    EXPECT_EQ(run_once(),
              "progress a1 installing running 40 Installing as part of a batch of 1 | "
              "result a1 false reboot_pending false a restart is needed first | "
              "power reboot true Restarting to continue patch installation")
        << run;
    EXPECT_EQ(tool_calls("shutdown").size(), run);
    EXPECT_EQ(load_patch_queue(file).fruitless_reboots, run);
  }
  EXPECT_EQ(run_once(),
            "progress a1 installing running 40 Installing as part of a batch of 1 | "
            "result a1 false reboot_pending false a restart is needed first | "
            "result a1 false failed false Still blocked on a reboot after 3 automatic restarts, none of "
            "which installed anything. Check the endpoint's Windows servicing state (pending CBS "
            "transaction, failed rollback) before retrying.");
  EXPECT_EQ(tool_calls("shutdown"), (std::vector<std::string>(3, "shutdown -r now")));
  EXPECT_FALSE(fs::exists(file));
}

}  // namespace
}  // namespace vimo
