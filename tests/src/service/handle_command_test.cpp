// The operator's `command`: payload reading, the kinds and their tasks' reports.
#include "src/service/handle_command.h"

#include <gtest/gtest.h>

#include "src/logging/logging.h"

#include "tests/support/command_context_fixture.h"
#include "tests/support/fake_inventory_source.h"

namespace vimo {
namespace {

using testing::block;

using namespace std::chrono_literals;
using testing::events;

json::JsonValue payload(std::string_view text) { return *json::parse_json_value_str(text); }

TEST(CommandPayload, ReadsOnlyMembersOfTheRightType) {
  const auto object = payload(R"({"s":"x","n":1,"t":true,"f":"true","a":["a",2,"b",null],"o":{}})");
  EXPECT_EQ(payload_string(object, "s"), std::optional<std::string>("x"));
  EXPECT_EQ(payload_string(object, "n"), std::nullopt);
  EXPECT_EQ(payload_string(object, "missing"), std::nullopt);
  EXPECT_TRUE(payload_flag(object, "t"));
  EXPECT_FALSE(payload_flag(object, "f"));
  EXPECT_FALSE(payload_flag(object, "missing"));
  EXPECT_EQ(payload_strings(object, "a"), (std::vector<std::string>{"a", "b"}));
  EXPECT_TRUE(payload_strings(object, "o").empty());
  for (std::string text : {"null", "[1]", R"("s")", "3", "true"}) {
    EXPECT_EQ(payload_string(payload(text), "s"), std::nullopt) << text;
    EXPECT_TRUE(payload_strings(payload(text), "a").empty()) << text;
  }
}

class CommandTest : public ::testing::Test {
 protected:
  void SetUp() override { inventory_ = std::make_shared<testing::FakeInventorySource>(); }
  Status run(std::string kind, std::string payload_text, CommandOptions options = {}) {
    server::Command command{.id = "c-1", .kind = std::move(kind), .payload = payload(payload_text)};
    CommandContext ctx = f_.context();
    ctx.inventory = inventory_;
    return block(*f_.rt, handle_command(command, ctx, std::move(options)));
  }
  static CommandOptions nobody_at_console() {
    return CommandOptions{.notifications = {.find_console_user = [] { return std::optional<platform::ConsoleUser>(); }},
                          .restart = {}};
  }

  testing::CommandContextFixture f_;
  std::shared_ptr<testing::FakeInventorySource> inventory_;
};

TEST_F(CommandTest, OtherSpellingsOfAKindAreNoOps) {
  for (std::string kind : {"Patch.Scan", "patch.scan ", "user.Notify", ""}) {
    log::CapturedLog log("vimo_agent::run=info");
    ASSERT_TRUE(run(kind, "{}").ok());
    ASSERT_EQ(events(log).size(), 1u) << kind;
    EXPECT_EQ(events(log)[0].rfind("INFO received command (no-op) id=\"c-1\"", 0), 0u) << events(log)[0];
  }
  f_.reports.drain();
  EXPECT_TRUE(f_.reports.reports().empty());
}

TEST_F(CommandTest, ScansAndTelemetryRunAsTasksThatReport) {
  ASSERT_TRUE(run("patch.scan", "null").ok());
  ASSERT_TRUE(run("patch.scan", "null").ok());
  ASSERT_TRUE(run("telemetry.refresh", "[]").ok());
  ASSERT_TRUE(f_.reports.wait_until([](const auto& r) { return r.size() >= 3; }));
  EXPECT_EQ(f_.reports.of<agent::PatchScan>().size(), 2u);
  ASSERT_EQ(f_.reports.of<agent::Telemetry>().size(), 1u);
  EXPECT_EQ(f_.reports.of<agent::Telemetry>()[0].device_id, "dev-42");
}

TEST_F(CommandTest, ANotificationThatCannotBeShownIsReportedWithItsReason) {
  struct Case {
    std::string payload;
    std::string message;
  };
  const Case cases[] = {
      {"{}", "notification body is empty"},
      {R"({"title":5,"message":"  "})", "notification body is empty"},
      {R"({"title":5,"message":"hello"})", "no interactive macOS console user"},
  };
  for (const auto& c : cases) {
    log::CapturedLog log("vimo_agent::run=warn");
    testing::CommandContextFixture f;
    server::Command command{.id = "n-1", .kind = "user.notify", .payload = payload(c.payload)};
    CommandContext ctx = f.context();
    ASSERT_TRUE(block(*f.rt, handle_command(command, ctx, nobody_at_console())).ok());
    ASSERT_TRUE(f.reports.wait_until([](const auto& r) { return !r.empty(); }));
    auto results = f.reports.of<agent::UserNotificationResult>();
    ASSERT_EQ(results.size(), 1u);
    EXPECT_FALSE(results[0].success);
    EXPECT_EQ(results[0].message, c.message);
    EXPECT_EQ(results[0].command_id, "n-1");
    EXPECT_EQ(events(log),
              std::vector<std::string>{"WARN failed to show endpoint user notification error=" + c.message});
  }
}

TEST_F(CommandTest, AFailedRestartPromptRestartsNothing) {
  int restarts = 0;
  CommandOptions options = nobody_at_console();
  options.restart = [&] {
    ++restarts;
    return Status();
  };
  ASSERT_TRUE(run("user.reboot_prompt", R"({"message":"Restart?"})", options).ok());
  ASSERT_TRUE(f_.reports.wait_until([](const auto& r) { return !r.empty(); }));
  std::this_thread::sleep_for(50ms);
  f_.reports.drain();
  ASSERT_EQ(f_.reports.reports().size(), 1u);
  EXPECT_EQ(std::get<agent::UserNotificationResult>(f_.reports.reports()[0]).message,
            "no interactive macOS console user");
  EXPECT_EQ(restarts, 0);
}

// Starting real installs and removals is the patching tests' (on the simulated Mac: they write the
// queue file beside the configuration and run the tools).
TEST_F(CommandTest, APatchCommandWithoutAPatchIdIsWarnedAndDropped) {
  for (std::string kind : {"patch.install", "patch.uninstall"}) {
    for (std::string p : {"{}", R"({"patch_id":""})", R"({"patch_id":7})", "null"}) {
      log::CapturedLog log("vimo_agent=info");
      ASSERT_TRUE(run(kind, p).ok());
      const auto got = events(log);
      ASSERT_EQ(got.size(), 1u) << kind << " " << p;
      EXPECT_EQ(got[0].rfind("WARN patch command missing patch_id", 0), 0u) << got[0];
    }
  }
}

}  // namespace
}  // namespace vimo
