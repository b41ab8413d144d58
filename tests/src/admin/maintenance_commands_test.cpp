// The maintenance commands' reports and exits, against a local HTTPS server and a fake
// self-maintenance. The staged update's success path runs on the simulated Mac
// (maintenance_commands_sandbox_test.cpp).
#include "src/admin/maintenance_commands.h"

#include <chrono>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "shared/messages/agent_message.h"
#include "src/base/sha256.h"
#include "src/logging/logging.h"

#include "tests/support/block.h"
#include "tests/support/https_test_server.h"
#include "tests/support/maintenance_test_util.h"
#include "tests/support/scoped_env.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_tls.h"

namespace vimo {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using vimo::testing::ExitRecordingSelf;
using vimo::testing::HttpsTestServer;
using vimo::testing::ScopedEnv;
using vimo::testing::ScriptedReply;
using vimo::testing::TempDir;
using vimo::testing::TestCa;
using vimo::testing::write_file;

class MaintenanceCommands : public ::testing::Test {
 protected:
  void SetUp() override {
    config_.server_url = "https://old.example";
    config_.fallback_server_urls = {"https://other.example/"};
    config_.device_id = "dev-1";
    write_file(dir_ / "ca.pem", ca_.cert_pem());
    server_.respond([this](const vimo::testing::RecordedRequest& r) {
      if (r.target == "/dl/agent" || r.target == "/dl/tool.pkg") return ScriptedReply{200, body_};
      return ScriptedReply{404, "not found"};
    });
    options_.exit_delay = std::chrono::milliseconds(50);
    options_.update_layout.executable = dir_ / "vimo-agent";
    options_.update_layout.backup = dir_ / "vimo-agent.backup";
    options_.package.directory = dir_.path();
  }

  // Each command's handler with this session's pieces.
  Task<Status> handle(const server::Update& command, const SessionOrigin& origin) {
    return handle_update(command, origin, queue_.first, self_, rt_->blocking_pool(), options_);
  }
  Task<Status> handle(const server::Uninstall& command, const SessionOrigin& origin) {
    return handle_uninstall(command, origin, queue_.first, self_, rt_->blocking_pool(), options_);
  }
  Task<Status> handle(const server::InstallPackage& command, const SessionOrigin& origin) {
    return handle_install_package(command, origin, queue_.first, rt_->blocking_pool(), options_);
  }
  Task<Status> handle(const server::WakeOnLan& command, const SessionOrigin& origin) {
    return handle_wake_on_lan(command, origin.config.device_id, queue_.first, rt_->blocking_pool(), options_);
  }

  template <typename Command>
  Status run(const Command& command) {
    const SessionOrigin origin{config_, config_path_, server_url_};
    self_.started = std::chrono::steady_clock::now();
    return testing::block(*rt_, handle(command, origin));
  }
  std::vector<std::string> reports() { return testing::queued_reports(queue_.second); }

  TempDir dir_;
  fs::path config_path_ = dir_ / "agent.toml";
  AgentConfig config_;
  TestCa ca_ = TestCa::create();
  HttpsTestServer server_{ca_.issue_server()};
  std::string server_url_ = server_.base_url() + "/";
  ScopedEnv extra_ca_{"VIMO_EXTRA_CA_CERT", (dir_ / "ca.pem").string()};
  std::string body_ = "new build bytes";
  std::pair<AgentSender, AgentReceiver> queue_ = make_agent_queue();
  ExitRecordingSelf self_{queue_.second};
  MaintenanceOptions options_;
  std::unique_ptr<Runtime> rt_ = std::move(*Runtime::create({2, 2}));
};

const std::string kAccepted =
    R"("build_id":"b-2","step":"accepted","status":"succeeded","message":"Agent accepted the update command.","progress_percent":5})";
const std::string kDownloading =
    R"("build_id":"b-2","step":"downloading","status":"running","message":"Downloading and verifying the replacement agent package.","progress_percent":20})";

// The reports of an update of build b-2 that fails after its download with `text`; `head` is the
// progress reports' start up to their attempt id.
std::vector<std::string> failed_update_reports(const std::string& head, const std::string& text) {
  return {
      head + kAccepted, head + kDownloading,
      head + R"("build_id":"b-2","step":"recovery","status":"failed","message":")" + text +
          R"(","progress_percent":100})",
      R"({"type":"update_result","device_id":"dev-1","build_id":"b-2","success":false,"message":")" + text + R"("})"};
}

TEST_F(MaintenanceCommands, UpdateWithAWrongDigestReportsTheFailureAndTheAgentStays) {
  log::CapturedLog log("vimo_agent::run=info");
  // The URL names a fallback server; the download comes from the connected one.
  const server::Update command{"att-1", "https://other.example/dl/agent", "b-2", std::string(64, 'a')};
  ASSERT_TRUE(run(command).ok());

  const std::string text = "update sha256 mismatch: expected " + std::string(64, 'a') + ", got " + sha256_hex(body_);
  const std::string head = R"({"type":"update_progress","device_id":"dev-1","attempt_id":"att-1",)";
  EXPECT_EQ(reports(), failed_update_reports(head, text));
  EXPECT_EQ(self_.exit_status, -1);
  ASSERT_EQ(server_.requests().size(), 1u);
  EXPECT_EQ(server_.requests()[0].target, "/dl/agent");
  EXPECT_FALSE(fs::exists(dir_ / "vimo-agent.new"));

  const auto lines = log.lines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_THAT(lines[0], HasSubstr("server offered an agent update build_id=\"b-2\""));
  EXPECT_THAT(lines[1], HasSubstr("WARN agent self-update failed; staying on current build error=" + text));
}

TEST_F(MaintenanceCommands, UpdateFromAPlainRemoteUrlIsRefusedWithoutAnAttemptId) {
  const server::Update command{std::nullopt, "http://files.example/agent", "b-2", sha256_hex(body_)};
  ASSERT_TRUE(run(command).ok());

  const std::string text =
      "downloading update from http://files.example/agent: an update is only downloaded over https unless its "
      "host is a loopback address";
  const std::string head = R"({"type":"update_progress","device_id":"dev-1",)";
  EXPECT_EQ(reports(), failed_update_reports(head, text));
  EXPECT_EQ(self_.exit_status, -1);
}

TEST_F(MaintenanceCommands, UninstallAcknowledgesThenEndsTheProcessWithZero) {
  log::CapturedLog log("vimo_agent::run=info");
  ASSERT_TRUE(run(server::Uninstall{"retired"}).ok());
  EXPECT_THAT(self_.uninstall_calls, ElementsAre("false " + config_path_.string() + " dev-1"));
  EXPECT_EQ(self_.exit_status, 0);
  EXPECT_EQ(self_.queued_at_exit, 1u);
  EXPECT_GE(self_.exited_after, std::chrono::milliseconds(50));
  EXPECT_THAT(
      reports(),
      ElementsAre(
          R"({"type":"uninstall_ack","device_id":"dev-1","success":true,"message":"uninstall cleanup started"})"));
  const auto lines = log.lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_THAT(lines[0], HasSubstr("INFO server commanded agent uninstall reason=\"retired\""));
}

TEST_F(MaintenanceCommands, FailedUninstallIsAcknowledgedWithItsTextNotLoggedAndStillExits) {
  self_.uninstall_fails = true;
  log::CapturedLog log("vimo_agent::run=info");
  ASSERT_TRUE(run(server::Uninstall{"retired"}).ok());
  EXPECT_EQ(self_.exit_status, 0);
  EXPECT_THAT(
      reports(),
      ElementsAre(
          R"({"type":"uninstall_ack","device_id":"dev-1","success":false,"message":"uninstall failed in test"})"));
  EXPECT_EQ(log.lines().size(), 1u);
}

TEST_F(MaintenanceCommands, UninstallStillExitsWhenTheQueueIsClosed) {
  AgentReceiver closed = std::move(queue_.second);
  { AgentReceiver gone = std::move(closed); }
  ASSERT_TRUE(run(server::Uninstall{"retired"}).ok());
  EXPECT_EQ(self_.exit_status, 0);
}

TEST_F(MaintenanceCommands, PackageIsFetchedFromTheConnectedServerAndReportedAsNotDeployable) {
  log::CapturedLog log("vimo_agent::run=info");
  const server::InstallPackage command{"job-9", "https://old.example/dl/tool.pkg", sha256_hex(body_), {"-y"}};
  ASSERT_TRUE(run(command).ok());

  const std::string rebased = server_.url("/dl/tool.pkg");
  EXPECT_THAT(
      reports(),
      ElementsAre(
          R"({"type":"install_package_result","device_id":"dev-1","job_id":"job-9","url":")" + rebased +
          R"(","sha256":")" + sha256_hex(body_) +
          R"(","success":false,"message":"package deployment is only implemented for the Windows agent today"})"));
  const auto lines = log.lines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_THAT(lines[0], HasSubstr("INFO server offered a package deployment url=\"https://old.example/dl/tool.pkg\""));
  EXPECT_THAT(lines[1], HasSubstr("ERROR package deployment failed error=package deployment is only implemented for "
                                  "the Windows agent today url=\"" +
                                  rebased + "\""));
  EXPECT_EQ(self_.exit_status, -1);
}

TEST_F(MaintenanceCommands, PackageFailuresCarryTheirFullText) {
  const server::InstallPackage plain{"job-1", "http://files.example/p.pkg", sha256_hex(body_), {}};
  ASSERT_TRUE(run(plain).ok());
  const server::InstallPackage missing{"job-2", server_.url("/dl/missing.pkg"), sha256_hex(body_), {}};
  ASSERT_TRUE(run(missing).ok());
  EXPECT_THAT(
      reports(),
      ElementsAre(
          R"({"type":"install_package_result","device_id":"dev-1","job_id":"job-1","url":"http://files.example/p.pkg","sha256":")" +
              sha256_hex(body_) +
              R"(","success":false,"message":"downloading package from http://files.example/p.pkg: a package is only downloaded over https unless its host is a loopback address"})",
          R"({"type":"install_package_result","device_id":"dev-1","job_id":"job-2","url":")" + missing.url +
              R"(","sha256":")" + sha256_hex(body_) +
              R"(","success":false,"message":"package download returned an error status for )" + missing.url +
              R"(: HTTP status 404 Not Found"})"));
}

NicInfo nic(std::vector<std::string> addresses) {
  NicInfo n;
  n.name = "en0";
  n.ip_addresses = std::move(addresses);
  return n;
}

TEST_F(MaintenanceCommands, WakeOnLanFailuresNameTargetMacAndTheOutermostText) {
  log::CapturedLog log("vimo_agent::run=info");
  options_.list_interfaces = [] { return std::vector<NicInfo>{nic({"127.0.0.1/8", "169.254.1.2/16"})}; };
  ASSERT_TRUE(run(server::WakeOnLan{"pc-7", "AA:BB:CC:DD:EE:FF"}).ok());
  ASSERT_TRUE(run(server::WakeOnLan{"pc-8", "0xAABBCCDDEEFF"}).ok());
  EXPECT_THAT(
      reports(),
      ElementsAre(
          R"({"type":"wake_on_lan_result","device_id":"dev-1","target_device_id":"pc-7","mac":"AA:BB:CC:DD:EE:FF","success":false,"message":"WoL failed for pc-7 (MAC AA:BB:CC:DD:EE:FF): no usable IPv4 interface to broadcast magic packet for pc-7"})",
          R"({"type":"wake_on_lan_result","device_id":"dev-1","target_device_id":"pc-8","mac":"0xAABBCCDDEEFF","success":false,"message":"WoL failed for pc-8 (MAC 0xAABBCCDDEEFF): invalid MAC address: 0xAABBCCDDEEFF"})"));
  const auto lines = log.lines();
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_THAT(lines[0], HasSubstr("INFO received WakeOnLan command; sending magic packet target_device_id=\"pc-7\" "
                                  "mac=\"AA:BB:CC:DD:EE:FF\""));
  EXPECT_THAT(lines[1], HasSubstr("INFO WakeOnLan result target_device_id=\"pc-7\" mac=\"AA:BB:CC:DD:EE:FF\" "
                                  "success=false message=\"WoL failed for pc-7"));
}

}  // namespace
}  // namespace vimo
