// Self-update on the simulated Mac: a local HTTPS server (trusted through the extra certificate
// authority) serves a copy of the agent; the fakes of launchctl, codesign, security and xattr sign
// the bundle and run the submitted restart watchdog.
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "src/base/runtime.h"
#include "src/base/sha256.h"
#include "src/lifecycle/app_bundle.h"
#include "src/lifecycle/install.h"
#include "src/lifecycle/update.h"

#include "tests/support/build_paths.h"
#include "tests/support/eventually.h"
#include "tests/support/https_test_server.h"
#include "tests/support/process.h"
#include "tests/support/scoped_env.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_deadline.h"
#include "tests/support/test_tls.h"

namespace vimo::update {
namespace {

// The real agent of a sanitizer build is copied and started.
VIMO_TEST_SUITE_DEADLINE(SelfUpdate, 300);

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::Not;
using vimo::testing::HttpsTestServer;
using vimo::testing::read_file;
using vimo::testing::run_process;
using vimo::testing::ScopedEnv;
using vimo::testing::ScriptedReply;
using vimo::testing::TempDir;
using vimo::testing::TestCa;
using vimo::testing::write_file;

const fs::path kStandin = "/var/lib/vimo-standin";
const fs::path kExe = install::kBundleExecutable;
const fs::path kBackup = kBackupPath;
const fs::path kPlist = install::kLaunchDaemonPlist;
const fs::path kUpdateLog = kWatchdogLogPath;
const fs::path kNotRunning = kStandin / "launchd" / ".service-not-running";
const std::string kOldBuild = "#!/bin/sh\necho old build\n";

std::vector<std::string> calls(const std::string& tool) {
  std::vector<std::string> out;
  std::ifstream in(kStandin / "tool-calls" / (tool + ".log"));
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

bool eventually(const std::function<bool()>& done) {
  return testing::eventually(done, std::chrono::seconds(30), std::chrono::milliseconds(10));
}

const std::string& real_agent() {
  static const std::string bytes = read_file(vimo::testing::agent_binary());
  return bytes;
}

bool service_loaded() { return fs::exists(kStandin / "launchd" / "system" / "com.vimo.agent"); }

class SelfUpdate : public ::testing::Test {
 protected:
  fs::path gate() const { return dir_ / "gate"; }
  void SetUp() override {
    fs::create_directories(kStandin / "tool-calls");
    for (const auto& entry : fs::directory_iterator(kStandin / "tool-calls")) fs::remove(entry.path());
    // An installed agent whose executable is a small stand-in for the old build.
    ASSERT_TRUE(install::prepare_app_bundle().ok());
    write_file(kExe, kOldBuild);
    fs::permissions(kExe, static_cast<fs::perms>(0755));
    ASSERT_TRUE(install::sign_app_bundle(install::kBundlePath, kExe, fs::path(install::kEntitlementsPath)).ok());
    write_file(kPlist, install::launchdaemon_plist(kExe, std::nullopt));
    ASSERT_TRUE(install::launchctl_bootstrap().ok());
    fs::remove(kUpdateLog);

    write_file(dir_ / "ca.pem", ca_.cert_pem());
    server_.respond([this](const vimo::testing::RecordedRequest& r) {
      if (r.target == "/agent") return ScriptedReply{200, agent_};
      // Behind two redirects: a relative one, then one to the absolute URL.
      if (r.target == "/moved") return ScriptedReply{302, "", {{"Location", "moved-again?build=2"}}};
      if (r.target == "/moved-again?build=2") return ScriptedReply{302, "", {{"Location", server_.url("/agent")}}};
      if (r.target == "/vimo-agent") return ScriptedReply{200, real_agent()};
      return ScriptedReply{404, "not found"};
    });
    // The watchdog's sleeps return at once, so its waits and polls take no real time.
    fs::create_directory(dir_ / "bin");
    // While the gate file exists they hold the watchdog instead.
    write_file(dir_ / "bin" / "sleep", "#!/bin/sh\necho \"$@\" >> '" + (dir_ / "sleeps").string() + "'\nwhile [ -f '" +
                                           gate().string() + "' ]; do /usr/bin/sleep 0.01; done\n");
    fs::permissions(dir_ / "bin" / "sleep", static_cast<fs::perms>(0755));
    path_.emplace("PATH", (dir_ / "bin").string() + ":" + std::getenv("PATH"));
  }
  void TearDown() override {
    run_process({"/bin/launchctl", "bootout", "system/com.vimo.agent"});
    fs::remove_all(install::kBundlePath);
    fs::remove(kBackup);
    fs::remove(kPlist);
    fs::remove(kNotRunning);
    fs::remove(kUpdateLog);
  }

  Status update(const std::string& sha256, UpdateLayout layout = {}, const std::string& target = "/agent") {
    layout.executable = kExe;
    return runtime_->block_on(
        download_agent_update(runtime_->blocking_pool(), server_.url(target), "build-2", sha256, layout));
  }
  // The watchdog has run to its end: its script and its job are gone.
  bool watchdog_finished() {
    if (!fs::exists(kUpdateLog) && !fs::is_symlink(kUpdateLog)) return false;
    if (fs::exists(kStandin / "launchd" / "system" / watchdog_job_label(::getpid()))) return false;
    for (const auto& entry : fs::recursive_directory_iterator("/tmp")) {
      if (entry.path().filename() == watchdog_script_name(::getpid())) return false;
    }
    return true;
  }
  bool codesign_verifies() {
    return run_process({"/usr/bin/codesign", "--verify", "--deep", "--strict", std::string(install::kBundlePath)})
               .status == 0;
  }

  TempDir dir_;
  TestCa ca_ = TestCa::create();
  HttpsTestServer server_{ca_.issue_server()};
  ScopedEnv extra_ca_{"VIMO_EXTRA_CA_CERT", (dir_ / "ca.pem").string()};
  std::optional<ScopedEnv> path_;
  // A build that passes its preflight; the tests of the watchdog's branches use this small one,
  // the main path a copy of the real agent.
  std::string agent_ = "#!/bin/sh\n[ \"$1\" = version ] && echo 'vimo-agent 0.1.0'\n";
  std::unique_ptr<Runtime> runtime_ = std::move(*Runtime::create({2, 2}));
};

TEST_F(SelfUpdate, SwapsResignsAndTheWatchdogVerifiesTheNewBuild) {
  agent_ = real_agent();
  // The real agent of a sanitizer build is hundreds of megabytes, more than a release build may
  // be: the download gets the room and all the time a loaded machine needs.
  UpdateLayout layout;
  layout.timeout = std::chrono::minutes(10);
  layout.max_bytes = std::uint64_t{4} << 30;
  auto done = update(sha256_hex(agent_), layout, "/vimo-agent");
  ASSERT_TRUE(done.ok()) << done.error().report_text();

  EXPECT_FALSE(fs::exists(staged_path_for(kExe)));
  const std::string label = watchdog_job_label(::getpid());
  const auto submits = calls("launchctl");
  EXPECT_THAT(submits, ::testing::Contains(::testing::StartsWith("submit -l " + label + " -- /bin/sh /tmp/")));

  ASSERT_TRUE(eventually([&] { return watchdog_finished(); })) << read_file(kUpdateLog);
  const std::string log = read_file(kUpdateLog);
  EXPECT_THAT(log, HasSubstr("update build-2 restart watchdog waiting for pid " + std::to_string(::getpid())));
  EXPECT_THAT(log, HasSubstr("update build-2 verified running"));
  EXPECT_THAT(log, Not(HasSubstr("rolling back")));
  EXPECT_EQ(read_file(kExe), agent_);
  EXPECT_FALSE(fs::exists(kBackup));
  EXPECT_TRUE(codesign_verifies());
  EXPECT_TRUE(service_loaded());
  EXPECT_THAT(calls("launchctl"), ::testing::Contains("kickstart -k system/com.vimo.agent"));
  EXPECT_THAT(calls("launchctl"), ::testing::Contains("remove " + label));
  // It waited for this (still running) process for 20 half-second sleeps, then polled once.
  EXPECT_EQ(read_file(dir_ / "sleeps"), [] {
    std::string s;
    for (int i = 0; i < 20; ++i) s += "0.5\n";
    return s;
  }());
}

TEST_F(SelfUpdate, ABuildBehindTwoRedirectsInstallsAndNothingOfTheWatchdogIsLeft) {
  auto done = update(sha256_hex(agent_), {}, "/moved");
  ASSERT_TRUE(done.ok()) << done.error().report_text();
  ASSERT_TRUE(eventually([&] { return watchdog_finished(); })) << read_file(kUpdateLog);
  EXPECT_THAT(read_file(kUpdateLog), HasSubstr("update build-2 verified running"));
  EXPECT_EQ(read_file(kExe), agent_);
  EXPECT_FALSE(fs::exists(kBackup));
  std::vector<std::string> targets;
  for (const auto& r : server_.requests()) targets.push_back(r.target);
  EXPECT_EQ(targets, (std::vector<std::string>{"/moved", "/moved-again?build=2", "/agent"}));
  // The private directory the script was written in goes with it.
  EXPECT_TRUE(eventually([] {
    for (const auto& entry : fs::directory_iterator("/tmp")) {
      if (entry.is_directory() && entry.path().filename().string().starts_with("vimo-agent-update.")) return false;
    }
    return true;
  }));
}

TEST_F(SelfUpdate, BuildThatDoesNotComeUpIsRolledBack) {
  write_file(kNotRunning, "");
  auto done = update(sha256_hex(agent_));
  ASSERT_TRUE(done.ok()) << done.error().report_text();
  EXPECT_EQ(read_file(kExe), agent_);

  ASSERT_TRUE(eventually([&] { return watchdog_finished(); })) << read_file(kUpdateLog);
  const std::string log = read_file(kUpdateLog);
  EXPECT_THAT(log, HasSubstr("update build-2 failed startup; rolling back"));
  EXPECT_THAT(log, Not(HasSubstr("verified running")));
  EXPECT_EQ(read_file(kExe), kOldBuild);
  EXPECT_FALSE(fs::exists(kBackup));
  EXPECT_FALSE(fs::exists(kExe.string() + ".failed"));
  // Re-signed with the persistent identity, reloaded and restarted.
  EXPECT_TRUE(codesign_verifies());
  EXPECT_TRUE(service_loaded());
  EXPECT_THAT(read_file(dir_ / "sleeps"), HasSubstr(std::string("2\n")));
}

TEST_F(SelfUpdate, NoRollbackWithoutABackup) {
  write_file(kNotRunning, "");
  write_file(gate(), "");
  ASSERT_TRUE(update(sha256_hex(agent_)).ok());
  fs::remove(kBackup);  // while the watchdog still waits
  fs::remove(gate());
  ASSERT_TRUE(eventually([&] { return watchdog_finished(); }));
  EXPECT_THAT(read_file(kUpdateLog), Not(HasSubstr("rolling back")));
  EXPECT_EQ(read_file(kExe), agent_);
}

TEST_F(SelfUpdate, WatchdogNeverWritesThroughALinkedLog) {
  write_file(dir_ / "victim", "untouched");
  fs::create_symlink(dir_ / "victim", kUpdateLog);
  ASSERT_TRUE(update(sha256_hex(agent_)).ok());
  ASSERT_TRUE(eventually([&] { return watchdog_finished() && !fs::exists(kBackup); }));
  EXPECT_EQ(read_file(dir_ / "victim"), "untouched");
  // The link made way for the agent's own log, which the watchdog wrote.
  EXPECT_FALSE(fs::is_symlink(kUpdateLog));
  EXPECT_THAT(read_file(kUpdateLog), HasSubstr("verified running"));
}

TEST_F(SelfUpdate, FailingResignStillSubmitsTheWatchdog) {
  UpdateLayout layout;
  layout.bundle.bundle = "/Applications/Missing.app";
  ASSERT_TRUE(update(sha256_hex(agent_), layout).ok());
  EXPECT_EQ(read_file(kExe), agent_);
  ASSERT_TRUE(eventually([&] { return watchdog_finished(); }));
  EXPECT_THAT(read_file(kUpdateLog), HasSubstr("verified running"));
}

TEST_F(SelfUpdate, UnsubmittableWatchdogUndoesTheSwap) {
  write_file(dir_ / "launchctl", "#!/bin/sh\necho 'Submitting job failed: 1: Operation not permitted' >&2\nexit 1\n");
  fs::permissions(dir_ / "launchctl", static_cast<fs::perms>(0755));
  UpdateLayout layout;
  layout.watchdog.launchctl = (dir_ / "launchctl").string();
  auto done = update(sha256_hex(agent_), layout);
  ASSERT_FALSE(done.ok());
  EXPECT_EQ(done.error().chain_text(),
            "launchctl submit failed for macOS update watchdog: Submitting job failed: 1: Operation not permitted\n");
  EXPECT_EQ(read_file(kExe), kOldBuild);
  EXPECT_FALSE(fs::exists(kBackup));
  EXPECT_FALSE(fs::exists(staged_path_for(kExe)));
  EXPECT_TRUE(codesign_verifies());
}

TEST_F(SelfUpdate, RejectedDownloadsKeepTheOldBinary) {
  auto mismatch = update(sha256_hex("other"));
  ASSERT_FALSE(mismatch.ok());
  EXPECT_EQ(mismatch.error().chain_text(),
            "update sha256 mismatch: expected " + sha256_hex("other") + ", got " + sha256_hex(agent_));

  auto missing = runtime_->block_on(
      download_agent_update(runtime_->blocking_pool(), server_.url("/gone"), "build-2", sha256_hex(agent_),
                            UpdateLayout{.executable = kExe, .bundle = {}, .watchdog = {}}));
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().plain_text(), "update download returned an error status for " + server_.url("/gone"));

  server_.respond_with(ScriptedReply::hanging());
  UpdateLayout quick;
  quick.timeout = std::chrono::milliseconds(300);
  auto stalled = update(sha256_hex(agent_), quick);
  ASSERT_FALSE(stalled.ok());
  EXPECT_EQ(stalled.error().plain_text(), "downloading update from " + server_.url("/agent"));

  EXPECT_EQ(read_file(kExe), kOldBuild);
  EXPECT_FALSE(fs::exists(staged_path_for(kExe)));
  EXPECT_FALSE(fs::exists(kBackup));
  EXPECT_THAT(calls("launchctl"), Not(::testing::Contains(HasSubstr("submit"))));
}

}  // namespace
}  // namespace vimo::update
