// The server's update command carried through to a staged build on the simulated Mac: the exact
// reports, then the end of the process with status 75 after the pause.
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "shared/messages/agent_message.h"
#include "src/admin/maintenance_commands.h"
#include "src/base/sha256.h"
#include "src/lifecycle/app_bundle.h"
#include "src/lifecycle/install.h"
#include "src/lifecycle/restart_watchdog.h"

#include "tests/support/block.h"
#include "tests/support/eventually.h"
#include "tests/support/https_test_server.h"
#include "tests/support/maintenance_test_util.h"
#include "tests/support/process.h"
#include "tests/support/scoped_env.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_tls.h"

namespace vimo {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using vimo::testing::ExitRecordingSelf;
using vimo::testing::HttpsTestServer;
using vimo::testing::read_file;
using vimo::testing::run_process;
using vimo::testing::ScopedEnv;
using vimo::testing::ScriptedReply;
using vimo::testing::TempDir;
using vimo::testing::TestCa;
using vimo::testing::write_file;

const fs::path kExe = install::kBundleExecutable;
const fs::path kUpdateLog = update::kWatchdogLogPath;

bool eventually(const std::function<bool()>& done) {
  return testing::eventually(done, std::chrono::seconds(30), std::chrono::milliseconds(10));
}

class UpdateCommand : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(install::prepare_app_bundle().ok());
    write_file(kExe, "#!/bin/sh\necho old build\n");
    fs::permissions(kExe, static_cast<fs::perms>(0755));
    write_file(install::kLaunchDaemonPlist, install::launchdaemon_plist(kExe, std::nullopt));
    ASSERT_TRUE(install::launchctl_bootstrap().ok());
    fs::remove(kUpdateLog);
    write_file(dir_ / "ca.pem", ca_.cert_pem());
    server_.respond([this](const vimo::testing::RecordedRequest& r) {
      if (r.target == "/dl/agent") return ScriptedReply{200, build_};
      return ScriptedReply{404, "not found"};
    });
    // The watchdog's sleeps return at once.
    fs::create_directory(dir_ / "bin");
    write_file(dir_ / "bin" / "sleep", "#!/bin/sh\nexit 0\n");
    fs::permissions(dir_ / "bin" / "sleep", static_cast<fs::perms>(0755));
    path_.emplace("PATH", (dir_ / "bin").string() + ":" + std::getenv("PATH"));
    config_.server_url = "https://old.example";
    config_.device_id = "dev-1";
  }
  void TearDown() override {
    // Let a submitted watchdog finish before its files go.
    if (self_.exit_status == 75)
      eventually([] {
        return fs::exists(kUpdateLog) &&
               !fs::exists(fs::path("/var/lib/vimo-standin/launchd/system") / update::watchdog_job_label(::getpid()));
      });
    run_process({"/bin/launchctl", "bootout", "system/com.vimo.agent"});
    fs::remove_all(install::kBundlePath);
    fs::remove(update::kBackupPath);
    fs::remove(install::kLaunchDaemonPlist);
    fs::remove(kUpdateLog);
  }

  std::vector<std::string> run_update(const std::string& sha256) {
    MaintenanceOptions options;
    options.exit_delay = std::chrono::milliseconds(80);
    options.update_layout.executable = kExe;
    const server::Update command{"att-3", "https://old.example/dl/agent", "b-3", sha256};
    const SessionOrigin origin{config_, config_path_, server_url_};
    self_.started = std::chrono::steady_clock::now();
    EXPECT_TRUE(
        testing::block(*rt_, handle_update(command, origin, queue_.first, self_, rt_->blocking_pool(), options)).ok());
    return testing::queued_reports(queue_.second);
  }

  TempDir dir_;
  fs::path config_path_ = dir_ / "agent.toml";
  AgentConfig config_;
  TestCa ca_ = TestCa::create();
  HttpsTestServer server_{ca_.issue_server()};
  std::string server_url_ = server_.base_url();
  ScopedEnv extra_ca_{"VIMO_EXTRA_CA_CERT", (dir_ / "ca.pem").string()};
  std::optional<ScopedEnv> path_;
  std::string build_ = "#!/bin/sh\n[ \"$1\" = version ] && echo 'vimo-agent 0.1.0'\n";
  std::pair<AgentSender, AgentReceiver> queue_ = make_agent_queue();
  ExitRecordingSelf self_{queue_.second};
  std::unique_ptr<Runtime> rt_ = std::move(*Runtime::create({2, 2}));
};

const std::string kHead = R"({"type":"update_progress","device_id":"dev-1","attempt_id":"att-3","build_id":"b-3",)";

TEST_F(UpdateCommand, StagedBuildIsReportedThenTheProcessEndsWithSeventyFive) {
  const auto reports = run_update(sha256_hex(build_));
  EXPECT_THAT(
      reports,
      ElementsAre(
          kHead +
              R"("step":"accepted","status":"succeeded","message":"Agent accepted the update command.","progress_percent":5})",
          kHead +
              R"("step":"downloading","status":"running","message":"Downloading and verifying the replacement agent package.","progress_percent":20})",
          kHead +
              R"("step":"restarting","status":"running","message":"Replacement staged; restarting the Vimo agent service.","progress_percent":85})",
          R"({"type":"update_result","device_id":"dev-1","build_id":"b-3","success":true,"message":"update helper launched; exiting for replacement"})"));
  EXPECT_EQ(self_.exit_status, 75);
  EXPECT_EQ(self_.queued_at_exit, 4u);
  EXPECT_GE(self_.exited_after, std::chrono::milliseconds(80));
  EXPECT_EQ(read_file(kExe), build_);
}

TEST_F(UpdateCommand, WrongDigestKeepsTheOldBuildAndTheProcess) {
  const auto reports = run_update(sha256_hex("something else"));
  const std::string text =
      "update sha256 mismatch: expected " + sha256_hex("something else") + ", got " + sha256_hex(build_);
  ASSERT_EQ(reports.size(), 4u);
  EXPECT_EQ(reports[2],
            kHead + R"("step":"recovery","status":"failed","message":")" + text + R"(","progress_percent":100})");
  EXPECT_EQ(reports[3], R"({"type":"update_result","device_id":"dev-1","build_id":"b-3","success":false,"message":")" +
                            text + R"("})");
  EXPECT_EQ(self_.exit_status, -1);
  EXPECT_EQ(read_file(kExe), "#!/bin/sh\necho old build\n");
}

}  // namespace
}  // namespace vimo
