// Power actions and the keep-awake switch sent by the test management server to a whole session on
// the simulated Mac, whose tools only log their calls.
#include <signal.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "src/service/session.h"

#include "tests/support/block.h"
#include "tests/support/eventually.h"
#include "tests/support/fake_session_services.h"
#include "tests/support/session_control_test_util.h"
#include "tests/support/test_management_server.h"

namespace vimo {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::TestManagementServer;

const fs::path kCalls = "/var/lib/vimo-standin/tool-calls";
const fs::path kLockTool = "/System/Library/CoreServices/Menu Extras/User.menu/Contents/Resources/CGSession";

std::vector<std::string> calls(const std::string& log) {
  const fs::path file = kCalls / log;
  return fs::exists(file) ? testing::lines_of(testing::read_file(file)) : std::vector<std::string>{};
}

class DeviceCommandsSandboxTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(::geteuid(), 0u) << "runs on the simulated Mac as root";
    env_.storage = store_.storage;
    services_.install(env_);
    // The documented timings: the watchdog never fires within a test, and the teardown has
    // nothing to wait for.
    AgentConfig c;
    c.server_url = server_.base_url();
    c.device_id = "abc";
    c.device_token = SecretString("tok");
    c.agent_version = "0.1.0";
    Status saved = save_agent_config(c, store_.path, env_.storage);
    ASSERT_TRUE(saved.ok()) << saved.error().chain_text();
    config_ = c;
  }
  void TearDown() override {
    server_.close(0);
    if (done_.valid()) {
      ASSERT_EQ(done_.wait_for(10s), std::future_status::ready);
      EXPECT_TRUE(done_.get().ok());
    }
  }

  // Starts the session; `texts` are sent once the greeting is over.
  void start(std::vector<std::string> texts) {
    server_.on_text([texts](std::size_t, const std::string& text) {
      return testing::report_type(text) == "patch_scan" ? texts : std::vector<std::string>{};
    });
    done_ = testing::start_task(*rt_, run_server_session(config_.server_url, store_.path, config_, env_));
  }

  std::vector<std::string> reports(std::string_view type) {
    std::vector<std::string> out;
    if (server_.connection_count() == 0) return out;
    for (auto& t : server_.texts(0)) {
      if (testing::report_type(t) == type) out.push_back(t);
    }
    return out;
  }

  testing::TempConfigStore store_;
  std::unique_ptr<Runtime> rt_ = std::move(*Runtime::create({2, 2}));
  TestManagementServer server_;
  testing::FakeSessionServices services_;
  SessionEnv env_{rt_->blocking_pool()};
  AgentConfig config_;
  std::future<Status> done_;
};

std::string power(const char* action) { return fmt::format(R"({{"type":"power_action","action":"{}"}})", action); }

std::string result_of(const std::string& report) {
  // {"type":"power_action_result","device_id":"abc","action":..,"success":..,"message":..,"envelope":..}
  return report.substr(0, report.find(",\"envelope\""));
}

TEST_F(DeviceCommandsSandboxTest, EachPowerActionMakesItsOneCallAndReportsAfterIt) {
  const auto before = calls("all.log").size();
  start({power("lock"), power("logoff"), power("reboot"), power("shutdown"), power("sleep"), power("sas"),
         power("restart_service")});
  ASSERT_TRUE(server_.wait_until([&] { return reports("power_action_result").size() >= 7; }, 20s));
  const auto results = reports("power_action_result");
  std::vector<std::string> got;
  for (const auto& r : results) got.push_back(result_of(r));
  const std::string head = R"({"type":"power_action_result","device_id":"abc","action":)";
  EXPECT_EQ(got, (std::vector<std::string>{
                     head + R"("lock","success":true,"message":"ok")",
                     head + R"("logoff","success":true,"message":"ok")",
                     head + R"("reboot","success":true,"message":"ok")",
                     head + R"("shutdown","success":true,"message":"ok")",
                     head + R"("sleep","success":true,"message":"ok")",
                     head + R"("sas","success":false,"message":"Ctrl+Alt+Del has no macOS equivalent")",
                     head + R"("restart_service","success":false,)"
                            R"("message":"service self-restart is not yet implemented on macOS")",
                 }));
  auto all = calls("all.log");
  all.erase(all.begin(), all.begin() + static_cast<std::ptrdiff_t>(before));
  EXPECT_EQ(all, (std::vector<std::string>{
                     "CGSession -suspend",
                     R"(osascript -e tell\ application\ \"System\ Events\"\ to\ log\ out)",
                     "shutdown -r now",
                     "shutdown -h now",
                     "pmset sleepnow",
                 }));
}

TEST_F(DeviceCommandsSandboxTest, AMissingLockToolIsReportedWithItsPath) {
  const fs::path saved = kLockTool.string() + ".saved";
  fs::rename(kLockTool, saved);
  start({power("lock")});
  const bool reported = server_.wait_until([&] { return !reports("power_action_result").empty(); }, 20s);
  fs::rename(saved, kLockTool);
  ASSERT_TRUE(reported);
  EXPECT_EQ(result_of(reports("power_action_result")[0]),
            R"({"type":"power_action_result","device_id":"abc","action":"lock","success":false,)"
            R"("message":"spawning /System/Library/CoreServices/Menu Extras/User.menu/Contents/Resources/CGSession: )"
            R"x(No such file or directory (os error 2)")x");
}

// Processes whose command line is the inhibitor's, as the process table shows them.
std::vector<pid_t> inhibitors() {
  std::vector<pid_t> out;
  for (const auto& entry : fs::directory_iterator("/proc")) {
    const std::string name = entry.path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::string cmdline = testing::read_file(entry.path() / "cmdline");
    if (cmdline.starts_with(std::string("/usr/bin/caffeinate -i -m -d -u -s\0", 35))) out.push_back(std::stoi(name));
  }
  return out;
}

int jiggler_threads() {
  int n = 0;
  for (const auto& task : fs::directory_iterator("/proc/self/task")) {
    n += testing::read_file(task.path() / "comm") == "vimo-mouse-jigg\n";
  }
  return n;
}

TEST_F(DeviceCommandsSandboxTest, TheKeepAwakeSwitchHoldsOneInhibitorAndPulsesPerEnable) {
  fs::remove(kCalls / "caffeinate.log");
  testing::write_file("/var/lib/vimo-standin/caffeinate_sleep", "0\n");
  auto jiggler = [](bool on, int n) {
    return fmt::format(R"({{"type":"command","id":"j{}","kind":"mouse_jiggler","payload":{{"enabled":{}}}}})", n, on);
  };
  start({jiggler(true, 1), jiggler(true, 2)});
  ASSERT_TRUE(server_.wait_until([&] { return calls("caffeinate.log").size() >= 3; }, 20s));
  std::this_thread::sleep_for(100ms);
  // The inhibitor may log its call after the pulse that follows its start.
  auto logged = calls("caffeinate.log");
  std::sort(logged.begin(), logged.end());
  EXPECT_EQ(logged, (std::vector<std::string>{"-i -m -d -u -s", "-u -t 1", "-u -t 1"}));
  const auto held = inhibitors();
  ASSERT_EQ(held.size(), 1u);
  EXPECT_EQ(jiggler_threads(), 1);

  // Killed from outside: the next enable starts another.
  ASSERT_EQ(::kill(held[0], SIGKILL), 0);
  // Once it has ended (a zombie the agent has still to reap); a loaded machine takes a while.
  ASSERT_TRUE(testing::eventually([&] {
    const std::string stat = testing::read_file(fs::path("/proc") / std::to_string(held[0]) / "stat");
    const auto end = stat.rfind(')');
    return end != std::string::npos && end + 2 < stat.size() && stat[end + 2] == 'Z';
  }));
  server_.send_text(0, jiggler(true, 3));
  ASSERT_TRUE(server_.wait_until([&] { return calls("caffeinate.log").size() >= 5; }, 20s));
  ASSERT_TRUE(server_.wait_until([&] { return inhibitors().size() == 1 && inhibitors()[0] != held[0]; }, 5s));
  const pid_t second = inhibitors()[0];
  EXPECT_FALSE(fs::exists(fs::path("/proc") / std::to_string(held[0]))) << "the killed one is reaped";

  // Disabling kills and reaps it, twice is harmless; still one thread.
  server_.send_text(0, jiggler(false, 4));
  server_.send_text(0, jiggler(false, 5));
  ASSERT_TRUE(server_.wait_until([&] { return !fs::exists(fs::path("/proc") / std::to_string(second)); }, 10s));
  EXPECT_TRUE(inhibitors().empty());
  EXPECT_EQ(calls("caffeinate.log").size(), 5u);
  EXPECT_EQ(jiggler_threads(), 1);
  fs::remove("/var/lib/vimo-standin/caffeinate_sleep");
}

}  // namespace
}  // namespace vimo
