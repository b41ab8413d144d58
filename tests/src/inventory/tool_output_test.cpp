// The system tools' output as the collectors and the discovery take it.
#include "src/inventory/tool_output.h"

#include <gtest/gtest.h>

namespace vimo::inventory {
namespace {

using std::chrono::milliseconds;

TEST(ToolOutput, OnlyASuccessfulExitWithinTheLimitCounts) {
  EXPECT_EQ(successful_output("printf", {"a\\nb"}, milliseconds(5000)), std::optional<std::string>("a\nb"));
  EXPECT_EQ(successful_output("sh", {"-c", "echo out; exit 3"}, milliseconds(5000)), std::nullopt);
  EXPECT_EQ(any_output("sh", {"-c", "echo out; exit 3"}, milliseconds(5000)), std::optional<std::string>("out\n"));
  EXPECT_EQ(successful_output("vimo-no-such-tool", {}, milliseconds(5000)), std::nullopt);
  // Standard input reads as empty.
  EXPECT_EQ(successful_output("cat", {}, milliseconds(5000)), std::optional<std::string>(""));
  // A tool that does not end in time is a failure, and is not waited for.
  const auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(successful_output("sleep", {"30"}, milliseconds(100)), std::nullopt);
  EXPECT_EQ(any_output("sleep", {"30"}, milliseconds(100)), std::nullopt);
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5));
  // Invalid UTF-8 is replaced.
  EXPECT_EQ(successful_output("printf", {"\\377x"}, milliseconds(5000)), std::optional<std::string>("\xef\xbf\xbdx"));
}

TEST(ToolOutput, LinesLoseTheirCarriageReturns) {
  EXPECT_EQ(output_lines("a\r\nb\n\nc"), (std::vector<std::string>{"a", "b", "", "c"}));
  EXPECT_TRUE(output_lines("").empty());
}

}  // namespace
}  // namespace vimo::inventory
