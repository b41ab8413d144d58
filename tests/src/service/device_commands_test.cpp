// The power-action arm and the keep-awake switch's reading, without running anything.
#include "src/service/device_commands.h"

#include <atomic>

#include <gtest/gtest.h>

#include "shared/json/value.h"
#include "src/logging/logging.h"

#include "tests/support/block.h"
#include "tests/support/session_control_test_util.h"

namespace vimo {
namespace {

using testing::events;

class PowerActionArmTest : public ::testing::Test {
 protected:
  agent::PowerActionResult run(PowerAction action, PowerActionRunner runner) {
    server::PowerAction command{.action = action};
    Status s = testing::block(*rt_, handle_power_action(command, "dev-1", queue_.first, rt_->blocking_pool(), runner));
    EXPECT_TRUE(s.ok());
    auto report = queue_.second.try_receive();
    EXPECT_TRUE(report.has_value());
    if (!report) return {};
    const auto* result = std::get_if<agent::PowerActionResult>(&*report);
    EXPECT_NE(result, nullptr);
    return result ? *result : agent::PowerActionResult{};
  }

  std::unique_ptr<Runtime> rt_ = std::move(*Runtime::create({2, 2}));
  std::pair<AgentSender, AgentReceiver> queue_ = make_agent_queue();
};

std::atomic<int> g_sleeps_run{0};

TEST_F(PowerActionArmTest, ReportsOkOrTheErrorsWholeChainAfterTheToolReturned) {
  log::CapturedLog log("vimo_agent::run=trace");
  auto ok = run(PowerAction::Sleep, [](PowerAction a) -> Status {
    if (a == PowerAction::Sleep) ++g_sleeps_run;
    return {};
  });
  EXPECT_EQ(g_sleeps_run.load(), 1);
  EXPECT_EQ(ok.device_id, "dev-1");
  EXPECT_EQ(ok.action, PowerAction::Sleep);
  EXPECT_TRUE(ok.success);
  EXPECT_EQ(ok.message, "ok");
  auto failed = run(PowerAction::Lock, [](PowerAction) -> Status {
    return error_from_message("No such file or directory (os error 2)").context("spawning /x/CGSession");
  });
  EXPECT_FALSE(failed.success);
  EXPECT_EQ(failed.action, PowerAction::Lock);
  EXPECT_EQ(failed.message, "spawning /x/CGSession: No such file or directory (os error 2)");
  EXPECT_EQ(events(log), (std::vector<std::string>{"INFO executing power action action=Sleep",
                                                   "INFO executing power action action=Lock"}));
}

TEST_F(PowerActionArmTest, TheActionsWithoutAToolReportTheirTexts) {
  EXPECT_EQ(run(PowerAction::Sas, nullptr).message, "Ctrl+Alt+Del has no macOS equivalent");
  EXPECT_EQ(run(PowerAction::RestartService, nullptr).message, "service self-restart is not yet implemented on macOS");
}

TEST(MouseJigglerCommandTest, OnlyTheExactKindWithEnabledTrueEnables) {
  const struct {
    const char* kind;
    const char* payload;
    MouseJigglerSwitch expected;
  } cases[] = {
      {"mouse_jiggler", R"({"enabled":true})", MouseJigglerSwitch::Enable},
      {"mouse_jiggler", R"({"enabled":true,"other":1})", MouseJigglerSwitch::Enable},
      {"mouse_jiggler", R"({"enabled":false})", MouseJigglerSwitch::Disable},
      {"mouse_jiggler", R"({"enabled":"true"})", MouseJigglerSwitch::Disable},
      {"mouse_jiggler", R"({"enabled":1})", MouseJigglerSwitch::Disable},
      {"mouse_jiggler", R"({})", MouseJigglerSwitch::Disable},
      {"mouse_jiggler", "true", MouseJigglerSwitch::Disable},
      {"mouse_jiggler", R"([{"enabled":true}])", MouseJigglerSwitch::Disable},
      {"mouse_jiggler", "null", MouseJigglerSwitch::Disable},
      {"Mouse_jiggler", R"({"enabled":true})", MouseJigglerSwitch::NotThisCommand},
      {"mouse_jiggler ", R"({"enabled":true})", MouseJigglerSwitch::NotThisCommand},
      {"patch.scan", R"({"enabled":true})", MouseJigglerSwitch::NotThisCommand},
  };
  for (const auto& c : cases) {
    auto payload = json::parse_json_value_str(c.payload);
    ASSERT_TRUE(payload.ok()) << c.payload;
    EXPECT_EQ(parse_mouse_jiggler_command(c.kind, *payload), c.expected) << c.kind << " " << c.payload;
  }
}

}  // namespace
}  // namespace vimo
