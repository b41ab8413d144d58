#include "src/platform/power.h"

#include <cstdlib>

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
  for (auto action : {PowerAction::Lock, PowerAction::Logoff, PowerAction::Reboot, PowerAction::Shutdown,
                      PowerAction::Sleep}) {
    auto status = perform_power_action(action);
    ASSERT_FALSE(status.ok());
    EXPECT_NE(status.error().chain_text().find("refusing to run"), std::string::npos) << status.error().chain_text();
  }
}

}  // namespace
}  // namespace vimo::platform
