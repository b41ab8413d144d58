// The simulated Mac's console owner comes from the stand-in state; other `stat` calls reach the real tool.
#include <gtest/gtest.h>

#include "src/platform/console_user.h"

#include "tests/support/process.h"
#include "tests/support/temp_dir.h"

namespace vimo::platform {
namespace {

TEST(ConsoleUserSandbox, TheStandInStateNamesTheConsoleOwner) {
  const std::filesystem::path state = "/var/lib/vimo-standin/console_user";
  std::filesystem::remove(state);
  EXPECT_EQ(console_user(), "root");
  EXPECT_EQ(find_console_user(), std::nullopt);

  testing::write_file(state, "daemon\n");
  EXPECT_EQ(console_user(), "daemon");
  EXPECT_EQ(find_console_user(), std::nullopt);  // uid 1
  std::filesystem::remove(state);
}

TEST(ConsoleUserSandbox, OtherStatCallsReachTheRealTool) {
  testing::TempDir dir;
  testing::write_file(dir / "f", "12345");
  auto done = testing::run_process({"/usr/bin/stat", "-c", "%s", (dir / "f").string()});
  EXPECT_EQ(done.status, 0);
  EXPECT_EQ(done.out, "5\n");
}

}  // namespace
}  // namespace vimo::platform
