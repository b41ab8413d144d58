// Power actions on the simulated Mac: each runs its tool, which only logs the call.
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "src/platform/macos/power.h"

#include "tests/support/process.h"

namespace vimo::platform {
namespace {

namespace fs = std::filesystem;

std::string last_call() {
  std::ifstream in("/var/lib/vimo-standin/tool-calls/all.log");
  std::string line, last;
  while (std::getline(in, line)) last = line;
  return last;
}

TEST(PowerSandboxTest, EachActionRunsItsTool) {
  const struct {
    PowerAction action;
    const char* call;
  } cases[] = {
      {PowerAction::Lock, "CGSession -suspend"},
      {PowerAction::Logoff, "osascript -e tell\\ application\\ \\\"System\\ Events\\\"\\ to\\ log\\ out"},
      {PowerAction::Reboot, "shutdown -r now"},
      {PowerAction::Shutdown, "shutdown -h now"},
      {PowerAction::Sleep, "pmset sleepnow"},
  };
  for (const auto& c : cases) {
    auto status = perform_power_action(c.action);
    EXPECT_TRUE(status.ok()) << c.call << ": " << status.error().chain_text();
    EXPECT_EQ(last_call(), c.call);
  }
}

TEST(PowerSandboxTest, ToolFailureIsTheCheckedCommandsError) {
  const fs::path tool = "/usr/bin/pmset";
  const fs::path saved = "/tmp/pmset.saved";
  fs::copy_file(tool, saved, fs::copy_options::overwrite_existing);
  { std::ofstream(tool) << "#!/bin/sh\nexit 3\n"; }
  auto status = perform_power_action(PowerAction::Sleep);
  fs::copy_file(saved, tool, fs::copy_options::overwrite_existing);
  ASSERT_FALSE(status.ok());
  EXPECT_EQ(status.error().chain_text(), "pmset exited with exit status: 3");
}

TEST(PowerSandboxTest, MissingLockToolFailsWithTheStartErrorNamingItsPath) {
  const fs::path tool = "/System/Library/CoreServices/Menu Extras/User.menu/Contents/Resources/CGSession";
  const fs::path saved = tool.string() + ".saved";
  fs::rename(tool, saved);
  auto status = perform_power_action(PowerAction::Lock);
  fs::rename(saved, tool);
  ASSERT_FALSE(status.ok());
  EXPECT_EQ(status.error().chain_text(), "spawning " + tool.string() + ": No such file or directory (os error 2)");
}

TEST(PowerSandboxTest, PowerHelperLocksTheScreen) {
  auto out = vimo::testing::run_agent({"power-helper", "--action", "lock"});
  EXPECT_EQ(out.status, 0) << out.err;
  EXPECT_EQ(last_call(), "CGSession -suspend");
}

}  // namespace
}  // namespace vimo::platform
