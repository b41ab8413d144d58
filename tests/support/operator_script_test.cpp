// The operator scripts of the test management server: their reading, and the demo's own script.
#include "tests/support/operator_script.h"

#include <gtest/gtest.h>

#include "shared/messages/server_message.h"

#include "tests/support/build_paths.h"
#include "tests/support/temp_dir.h"

namespace vimo::testing {
namespace {

using namespace std::chrono_literals;
using Kind = OperatorStep::Kind;

TEST(OperatorScript, ReadsStepsAndFillsInPlaceholders) {
  TempDir dir;
  write_file(dir / "note.txt", "hi\n");
  const auto steps = parse_operator_script(
      "# a comment\n"
      "\n"
      "  wait 0.25  \r\n"
      "send {\"data\":\"{{base64 echo a b\\r}}\",\"n\":{{file_size note.txt}},\"f\":\"{{file_base64 note.txt}}\"}\n"
      "await script_result\n"
      "await telemetry 2\n",
      dir.path());
  ASSERT_TRUE(steps.ok()) << steps.error().chain_text();
  ASSERT_EQ(steps->size(), 4u);
  EXPECT_EQ((*steps)[0].kind, Kind::Wait);
  EXPECT_EQ((*steps)[0].duration, 250ms);
  EXPECT_EQ((*steps)[0].line, 3u);
  EXPECT_EQ((*steps)[1].kind, Kind::Send);
  // "echo a b\r" and "hi\n" in Base64; the spaces inside a Base64 text are its own.
  EXPECT_EQ((*steps)[1].text, R"({"data":"ZWNobyBhIGIN","n":3,"f":"aGkK"})");
  EXPECT_EQ((*steps)[2].kind, Kind::Await);
  EXPECT_EQ((*steps)[2].text, "script_result");
  EXPECT_EQ((*steps)[2].duration, kDefaultAwaitLimit);
  EXPECT_EQ((*steps)[3].duration, 2s);
}

TEST(OperatorScript, AFaultyLineIsRefusedWithItsNumber) {
  TempDir dir;
  const struct {
    const char* line;
    const char* error;
  } cases[] = {
      {"sned {}", "line 2: unknown step `sned`"},
      {"wait", "line 2: `` is not a number of seconds"},
      {"wait 2s", "line 2: `2s` is not a number of seconds"},
      {"wait -1", "line 2: `-1` is not a number of seconds"},
      {"wait nan", "line 2: `nan` is not a number of seconds"},
      {"await", "line 2: `await` needs a report type"},
      {"await telemetry soon", "line 2: `soon` is not a number of seconds"},
      {"send", "line 2: `send` needs a text"},
      {"send {{base64 x", "line 2: a `{{` without its `}}`"},
      {"send {{base64 x\\q}}", "line 2: unknown escape `\\q`"},
      {"send {{base64 x\\}}", "line 2: a lone `\\` at the end"},
      {"send {{size x}}", "line 2: unknown placeholder `size`"},
      {"send {{file_size}}", "line 2: `file_size` needs a file name"},
  };
  for (const auto& c : cases) {
    const auto steps = parse_operator_script(std::string("wait 1\n") + c.line + "\n", dir.path());
    ASSERT_FALSE(steps.ok()) << c.line;
    EXPECT_EQ(steps.error().chain_text(), c.error) << c.line;
  }
  const auto missing = parse_operator_script("send {{file_base64 absent.bin}}", dir.path());
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().chain_text(), "line 1: cannot read " + (dir / "absent.bin").string());
}

// The demo plays this file: a fault in it would show only in a full demo run, as a command the
// agent refuses.
TEST(OperatorScript, TheDemosScriptReadsAndSendsOnlyCommandsTheAgentReads) {
  const auto steps =
      load_operator_script(std::filesystem::path(vimo::testing::source_dir()) / "scripts/demo.d/operator.script");
  ASSERT_TRUE(steps.ok()) << steps.error().chain_text();
  std::size_t sends = 0;
  for (const auto& step : *steps) {
    if (step.kind != Kind::Send) continue;
    ++sends;
    const auto command = parse_server_message(step.text);
    EXPECT_TRUE(command.ok()) << "line " << step.line << ": " << (command.ok() ? "" : command.error().text());
  }
  EXPECT_GT(sends, 0u);
}

}  // namespace
}  // namespace vimo::testing
