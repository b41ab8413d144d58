#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "src/platform/frameworks/standin_directory.h"
#include "src/platform/frameworks/tcc.h"

#include "tests/support/temp_dir.h"

namespace vimo::frameworks {
namespace {

TEST(TccStandin, AnswersFromTheStateFileReadAtEveryCall) {
  testing::TempDir dir;
  ScopedStandinDirectory scoped(dir.path());

  // No file: nothing granted, both functions present.
  EXPECT_FALSE(ax_is_process_trusted());
  EXPECT_EQ(cg_preflight_screen_capture_access(), false);

  testing::write_file(dir / "tcc.json", R"({"screen_recording":true,"accessibility":true})");
  EXPECT_TRUE(ax_is_process_trusted());
  EXPECT_EQ(cg_preflight_screen_capture_access(), true);

  testing::write_file(dir / "tcc.json", R"({"screen_recording":true,"preflight_symbol":false,"request_symbol":false})");
  EXPECT_FALSE(ax_is_process_trusted());
  EXPECT_EQ(cg_preflight_screen_capture_access(), std::nullopt);
  EXPECT_EQ(cg_request_screen_capture_access(), std::nullopt);

  testing::write_file(dir / "tcc.json", "not json");
  EXPECT_FALSE(ax_is_process_trusted());
}

TEST(TccStandin, CountsEveryRequestEvenFromRacingThreads) {
  testing::TempDir dir;
  ScopedStandinDirectory scoped(dir.path());
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i) threads.emplace_back([] { EXPECT_EQ(cg_request_screen_capture_access(), false); });
  for (auto& t : threads) t.join();
  EXPECT_EQ(testing::read_file(dir / "tcc_requests"), "8\n");
}

}  // namespace
}  // namespace vimo::frameworks
