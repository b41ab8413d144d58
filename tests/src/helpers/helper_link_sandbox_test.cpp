// A remote helper started on the simulated Mac as the user at its console: through launchctl's
// asuser and the real sudo, with a Python script playing the helper.
#include <sys/stat.h>

#include <filesystem>
#include <regex>
#include <string>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "src/base/async_sync.h"
#include "src/helpers/helper_link_start.h"
#include "src/platform/process.h"
#include "src/remote_desktop/remote_desktop_sessions.h"

#include "tests/support/block.h"
#include "tests/support/build_paths.h"
#include "tests/support/eventually.h"
#include "tests/support/fake_desktop_helpers.h"
#include "tests/support/session_control_test_util.h"
#include "tests/support/temp_dir.h"

namespace vimo {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

const fs::path kStandin = "/var/lib/vimo-standin";
constexpr const char* kUser = "vimohelper";
constexpr std::uint32_t kUid = 5011;

std::string run_text(std::string program, std::vector<std::string> args) {
  auto done = process::run(process::Command::captured(std::move(program), std::move(args)));
  return done.ok() ? done->out : std::string();
}

class HelperLinkSandboxTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (run_text("id", {"-u", kUser}).empty()) {
      ASSERT_TRUE(process::run_checked_command("useradd", {"-M", "-u", std::to_string(kUid), kUser}).ok());
    }
    testing::write_file(kStandin / "console_user", std::string(kUser) + "\n");
    // The helper, running as the console user, reads its script and writes its notes here.
    fs::permissions(tmp_.path(), fs::perms::all);
    fs::copy_file(fs::path(vimo::testing::fixtures_dir()) / "remote_helper_stand_in.py", tmp_ / "stand_in.py");
    fs::permissions(tmp_ / "stand_in.py", fs::perms::owner_all | fs::perms::group_read | fs::perms::others_read);
  }

  helpers::HelperLinkSettings context(const std::string& plan_members) {
    testing::write_file(tmp_ / "plan.json",
                        fmt::format(R"({{"pid_file":"{}","first_line_file":"{}",{}}})", (tmp_ / "pid").string(),
                                    (tmp_ / "first_line").string(), plan_members));
    fs::permissions(tmp_ / "plan.json", fs::perms::owner_all | fs::perms::group_read | fs::perms::others_read);
    testing::write_executable(tmp_ / "helper",
                              fmt::format("#!/bin/sh\nexec python3 {} {} \"$@\"\n", (tmp_ / "stand_in.py").string(),
                                          (tmp_ / "plan.json").string()));
    fs::permissions(tmp_ / "helper", fs::perms::all & ~fs::perms::others_write & ~fs::perms::group_write);
    helpers::HelperLinkSettings settings;
    settings.launch.executable = tmp_ / "helper";
    return settings;
  }

  // Starts the session's helper and waits for the start's end.
  void start(const helpers::HelperLinkSettings& settings) {
    registries_ = std::make_shared<RemoteDesktopSessions>(helpers::loopback_helper_launcher(settings),
                                                          std::make_shared<testing::FakeDesktopHelpers>());
    server::RemoteDesktopWebCodecsRequest request;
    request.session_id = "s1";
    request.target_width = 640;
    request.target_height = 480;
    request.target_fps = 10;
    RemoteDesktopScope scope;
    scope.device_id = "dev-1";
    scope.sender = queue_.first;
    scope.blocking = &rt_->blocking_pool();
    RemoteDesktopSessions::Request start = std::move(request);
    testing::block(*rt_, registries_->start(std::move(scope), std::move(start)));
    EXPECT_TRUE(testing::eventually([&] { return !registries_->starting("s1"); }));
  }

  bool registered() { return registries_->serves("s1"); }

  std::unique_ptr<Runtime> rt_ = std::move(*Runtime::create({2, 2}));
  testing::TempDir tmp_;
  std::shared_ptr<RemoteDesktopSessions> registries_;
  std::pair<AgentSender, AgentReceiver> queue_ = make_agent_queue();
};

TEST_F(HelperLinkSandboxTest, TheHelperRunsAsTheConsoleUserAndNobodySeesItsToken) {
  // A link planted where the helpers' output goes must not be followed.
  fs::remove("/tmp/vimo-helper.log");
  fs::create_symlink(tmp_ / "elsewhere", "/tmp/vimo-helper.log");
  start(context(R"("token":"plain","then":"hang")"));
  ASSERT_TRUE(registered());

  const auto calls = testing::lines_of(testing::read_file(kStandin / "tool-calls" / "launchctl.log"));
  ASSERT_FALSE(calls.empty());
  EXPECT_TRUE(calls.back().ends_with("--token -")) << calls.back();
  EXPECT_NE(calls.back().find(fmt::format("asuser {} /usr/bin/sudo -u {}", kUid, kUser)), std::string::npos);

  const std::string pid = testing::read_file(tmp_ / "pid");
  const std::string status = testing::read_file(fs::path("/proc") / pid / "status");
  EXPECT_NE(status.find(fmt::format("Uid:\t{}\t", kUid)), std::string::npos) << status;

  const std::string table = run_text("/usr/bin/sudo", {"-u", kUser, "ps", "-eo", "args"});
  EXPECT_NE(table.find("remote-helper"), std::string::npos) << table;
  EXPECT_FALSE(std::regex_search(table, std::regex("[0-9a-f]{64}"))) << table;

  EXPECT_TRUE(fs::is_symlink("/tmp/vimo-helper.log"));
  EXPECT_FALSE(fs::exists(tmp_ / "elsewhere"));
  fs::remove("/tmp/vimo-helper.log");
}

}  // namespace
}  // namespace vimo
