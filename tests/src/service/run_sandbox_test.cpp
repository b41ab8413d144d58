// The real agent against the test management server, on the simulated Mac.
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <regex>
#include <thread>

#include <gtest/gtest.h>

#include "src/config/config_file.h"

#include "tests/support/build_paths.h"
#include "tests/support/config_test_util.h"
#include "tests/support/eventually.h"
#include "tests/support/sandbox_user.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_management_server.h"

namespace vimo {
namespace {

using namespace std::chrono_literals;
using testing::RecordedFrame;

// Starts `vimo-agent run` and kills it when the object goes. With `log`, its output goes to that
// file, the service's own debug lines included.
class RunningAgent {
 public:
  explicit RunningAgent(const std::filesystem::path& log = {}) {
    pid_ = ::fork();
    if (pid_ == 0) {
      ::setenv("VIMO_LOG", log.empty() ? "info" : "info,vimo_agent::run=debug", 1);
      if (!log.empty()) {
        const int fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        if (fd < 0 || ::dup2(fd, STDOUT_FILENO) < 0 || ::dup2(fd, STDERR_FILENO) < 0) ::_exit(126);
      }
      ::execl(vimo::testing::agent_binary(), vimo::testing::agent_binary(), "run", static_cast<char*>(nullptr));
      ::_exit(127);
    }
  }
  ~RunningAgent() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      int status = 0;
      ::waitpid(pid_, &status, 0);
    }
  }
  bool running() {
    int status = 0;
    return ::waitpid(pid_, &status, WNOHANG) == 0;
  }

 private:
  pid_t pid_ = -1;
};

TEST(AgentService, SendsTheExactHelloAndHeartbeatsToTheServer) {
  ASSERT_EQ(::geteuid(), 0u) << "runs on the simulated Mac as root";
  testing::TestManagementServer server;
  ASSERT_TRUE(testing::save_service_config(server.base_url(), "abc", "tok-e2e-1"));

  RunningAgent agent;
  auto heartbeats = [&] {
    int n = 0;
    for (const auto& t : server.texts(0)) n += testing::report_type(t) == "heartbeat";
    return n;
  };
  ASSERT_TRUE(server.wait_until([&] { return heartbeats() >= 2; }, 40s)) << "texts: " << server.texts(0).size();
  EXPECT_TRUE(agent.running());
  const auto texts = server.texts(0);
  ASSERT_GE(texts.size(), 6u);
  const std::regex hello(
      R"re(\{"type":"hello","device_token":"tok-e2e-1","agent_version":"0\.1\.0","build_id":"0\.836","device_id":"abc",)re"
      R"re("capabilities":\{"capture_available":false,"input_available":false,"clipboard_available":false,)re"
      R"re("supported_transports":\["webrtc","webcodecs","relay"\],"display_count":0,"permissions_granted":false,)re"
      R"re("chunked_file_transfer":false,"system_explorer":true,"remote_fs_delete":true,)re"
      R"re("unavailable_reason":"macOS console-user desktop helper unavailable: [^"]+",)re"
      R"re("diagnostic_code":"macos\.console_user_helper_unavailable"\},"network_discovery_protocol_version":1,)re"
      R"re("envelope":\{"ts":"\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d+)?Z"\}\})re");
  EXPECT_TRUE(std::regex_match(texts[0], hello)) << texts[0];
  EXPECT_EQ(testing::report_type(texts[1]), "inventory");
  EXPECT_EQ(testing::report_type(texts[2]), "os_users");
  EXPECT_EQ(testing::report_type(texts[3]), "patch_scan");
  const std::regex heartbeat(
      R"re(\{"type":"heartbeat","device_id":"abc","build_id":"0\.836","uptime_secs":\d+,"envelope":\{"ts":"[^"]+"\}\})re");
  for (size_t i = 4; i < texts.size(); ++i) EXPECT_TRUE(std::regex_match(texts[i], heartbeat)) << texts[i];
  // The upgrade request carries no credential.
  for (const auto& [name, value] : server.connection(0).request_headers) {
    EXPECT_NE(name, "Authorization");
    EXPECT_EQ(value.find("tok-e2e-1"), std::string::npos);
  }
}

TEST(AgentService, HelloCarriesTheConsoleUsersGrantsAndAChangeIsReported) {
  ASSERT_EQ(::geteuid(), 0u) << "runs on the simulated Mac as root";
  testing::sandbox_user("consoleuser");
  // A helper an earlier test's agent left serving for another user would be refused.
  testing::end_desktop_helpers();
  testing::write_file("/var/lib/vimo-standin/console_user", "consoleuser\n");
  testing::write_file("/var/lib/vimo-standin/tcc.json", R"({"screen_recording":true,"accessibility":true})");
  testing::TestManagementServer server;
  AgentConfig config;
  config.server_url = server.base_url();
  config.device_id = "abc";
  config.device_token = SecretString("tok-e2e-2");
  Status saved = save_agent_config(config, std::filesystem::path(kDefaultConfigPath));
  ASSERT_TRUE(saved.ok()) << saved.error().chain_text();

  testing::TempDir dir;
  const auto log = dir / "agent.log";
  RunningAgent agent(log);
  ASSERT_TRUE(server.wait_until([&] { return !server.texts(0).empty(); }, 40s));
  const std::string hello = server.texts(0)[0];
  EXPECT_NE(
      hello.find(R"("capabilities":{"capture_available":true,"input_available":true,"clipboard_available":true,)"),
      std::string::npos)
      << hello;
  EXPECT_NE(hello.find(R"("permissions_granted":true,)"), std::string::npos) << hello;
  EXPECT_EQ(hello.find("unavailable_reason"), std::string::npos) << hello;

  // The watcher's next probe sees Accessibility withdrawn and reports it once. (Its first probe,
  // the baseline, runs after the greeting: it must not see the change.)
  ASSERT_TRUE(testing::eventually(
      [&] { return testing::read_file(log).find("macOS capabilities baseline probed") != std::string::npos; }, 40s))
      << testing::read_file(log);
  testing::write_file("/var/lib/vimo-standin/tcc.json", R"({"screen_recording":true,"accessibility":false})");
  auto updates = [&] {
    std::vector<std::string> found;
    for (const auto& t : server.texts(0)) {
      if (testing::report_type(t) == "capabilities_update") found.push_back(t);
    }
    return found;
  };
  ASSERT_TRUE(server.wait_until([&] { return !updates().empty(); }, 30s)) << [&] {
    std::string all;
    for (const auto& t : server.texts(0)) all += testing::report_type(t) + " ";
    return all;
  }();
  EXPECT_NE(updates()[0].find("macos.accessibility_permission_missing"), std::string::npos) << updates()[0];
  EXPECT_EQ(updates().size(), 1u);
  std::filesystem::remove("/var/lib/vimo-standin/console_user");
}

}  // namespace
}  // namespace vimo
