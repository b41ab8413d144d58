#include "src/platform/macos/power.h"

#include <cstdlib>
#include <string>

#include <gtest/gtest.h>

namespace vimo::platform {
namespace {

TEST(PowerActionTest, ActionsWithoutAToolFailWithTheirTexts) {
  auto sas = perform_power_action(PowerAction::Sas);
  ASSERT_FALSE(sas.ok());
  EXPECT_EQ(sas.error().chain_text(), "Ctrl+Alt+Del has no macOS equivalent");
  auto restart = perform_power_action(PowerAction::RestartService);
  ASSERT_FALSE(restart.ok());
  EXPECT_EQ(restart.error().chain_text(), "service self-restart is not yet implemented on macOS");
}

TEST(PowerActionTest, OutsideTheSimulatedMacNothingRuns) {
  // This host's own shutdown and pmset must never be reached from a test.
  unsetenv("VIMO_SANDBOX");
  const struct {
    PowerAction action;
    const char* program;
  } cases[] = {
      {PowerAction::Lock, "/System/Library/CoreServices/Menu Extras/User.menu/Contents/Resources/CGSession"},
      {PowerAction::Logoff, "osascript"},
      {PowerAction::Reboot, "shutdown"},
      {PowerAction::Shutdown, "shutdown"},
      {PowerAction::Sleep, "pmset"},
  };
  for (const auto& c : cases) {
    auto status = perform_power_action(c.action);
    ASSERT_FALSE(status.ok()) << c.program;
    EXPECT_EQ(status.error().chain_text(),
              std::string("refusing to run ") + c.program +
                  " on a host that is not a Mac (only the simulated Mac runs power actions)");
  }
}

}  // namespace
}  // namespace vimo::platform
