// What the patch commands read from a `command` message.
#include "src/admin/patch_commands.h"

#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "src/logging/logging.h"

#include "tests/support/session_control_test_util.h"

namespace vimo {
namespace {

server::Command command(std::string kind, const std::string& payload) {
  auto value = json::parse_json_value_str(payload);
  EXPECT_TRUE(value.ok()) << payload;
  return server::Command{.id = "c1", .kind = std::move(kind), .payload = std::move(*value)};
}

TEST(PatchCommands, AnInstallRequestBecomesAJob) {
  struct Case {
    std::string payload;
    std::string title;
    std::vector<std::string> kb;
    bool until_done;
  };
  const Case cases[] = {
      {R"({"patch_id":"X-1","title":"T","kb_article_ids":["KB1",2,"KB3",null],"reboot_until_done":true})",
       "T",
       {"KB1", "KB3"},
       true},
      {R"({"patch_id":"X-1","title":7,"kb_article_ids":"KB1","reboot_until_done":"true"})", "X-1", {}, false},
      {R"({"patch_id":"X-1","reboot_until_done":1})", "X-1", {}, false},
  };
  for (const auto& c : cases) {
    auto job = patch_install_job(command("patch.install", c.payload));
    ASSERT_TRUE(job.has_value()) << c.payload;
    EXPECT_EQ(job->attempt_id, "c1");
    EXPECT_EQ(job->patch_id, "X-1");
    EXPECT_EQ(job->title, c.title) << c.payload;
    EXPECT_EQ(job->kb_article_ids, c.kb) << c.payload;
    EXPECT_EQ(job->reboot_until_done, c.until_done) << c.payload;
    EXPECT_FALSE(job->awaiting_reboot);
  }
  auto removal = patch_uninstall_request(command("patch.uninstall", R"({"patch_id":"3pp:homebrew.jq"})"));
  ASSERT_TRUE(removal.has_value());
  EXPECT_EQ(removal->title, "3pp:homebrew.jq");
}

TEST(PatchCommands, ARequestWithoutAPatchIdIsLoggedAndDropped) {
  for (const char* payload : {R"({"patch_id":""})", R"({"patch_id":5})", R"({"title":"T"})", "null", R"(["X-1"])"}) {
    log::CapturedLog log("trace");
    EXPECT_FALSE(patch_install_job(command("patch.install", payload)).has_value()) << payload;
    EXPECT_FALSE(patch_uninstall_request(command("patch.uninstall", payload)).has_value()) << payload;
    const auto lines = log.lines();
    ASSERT_EQ(lines.size(), 2u) << payload;
    EXPECT_NE(lines[0].find("WARN"), std::string::npos) << lines[0];
    EXPECT_NE(lines[0].find("patch command missing patch_id"), std::string::npos) << lines[0];
  }
}

TEST(PatchCommands, StartingACommandLogsItsIdPatchIdAndKind) {
  struct Case {
    const char* kind;
    void (*start)(const server::Command&, const std::string&, const AgentSender&, const boost::asio::any_io_executor&);
    const char* line;
  };
  const Case cases[] = {
      {"patch.install", &start_patch_install,
       R"(INFO queueing patch install id="c1" patch_id="X \"1\"" kind="patch.install")"},
      {"patch.uninstall", &start_patch_uninstall,
       R"(INFO starting patch operation id="c1" patch_id="X \"1\"" kind="patch.uninstall")"},
  };
  for (const auto& c : cases) {
    // The task is handed to an executor that never runs, so only the line is left to see.
    boost::asio::io_context never_run;
    auto [sender, receiver] = make_agent_queue();
    log::CapturedLog log("vimo_agent::run=trace");
    c.start(command(c.kind, R"({"patch_id":"X \"1\"","title":"T"})"), "dev-1", sender, never_run.get_executor());
    EXPECT_EQ(testing::events(log), std::vector<std::string>{c.line}) << c.kind;
  }
}

}  // namespace
}  // namespace vimo
