#include "src/encode/ffmpeg_log_bridge.h"

extern "C" {
#include <libavutil/log.h>
}

#include <chrono>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tests/support/forked_call.h"

namespace vimo::log {
namespace {

using ::testing::Contains;
using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::Not;

TEST(FfmpegLogBridge, LinesReachTheSubscriberUnderTheirTarget) {
  CapturedLog log("info");
  install_ffmpeg_log_bridge();

  av_log(nullptr, AV_LOG_ERROR, "decoder %s ", "h264");
  av_log(nullptr, AV_LOG_ERROR, "failed: %d\n", 5);  // one line from two fragments
  av_log(nullptr, AV_LOG_DEBUG, "filtered out\n");

  auto lines = log.lines();
  EXPECT_THAT(lines, Contains(EndsWith("ERROR decoder h264 failed: 5")));
  EXPECT_THAT(lines, Not(Contains(HasSubstr("filtered out"))));
  EXPECT_THAT(log.buffer_lines(), Contains(HasSubstr("ERROR ffmpeg: decoder h264 failed: 5")));
}

// The agent may open an encoder before its subscriber is up: the bridge is installed by the
// first call that finds one, not lost to an earlier call.
TEST(FfmpegLogBridge, ACallBeforeAnySubscriberLeavesTheBridgeToALaterOne) {
  auto text = testing::run_forked_within(std::chrono::seconds(20), [] {
    if (current_subscriber() != nullptr) return std::string("a subscriber was installed already");
    install_ffmpeg_log_bridge();
    CapturedLog log("info");
    install_ffmpeg_log_bridge();
    av_log(nullptr, AV_LOG_WARNING, "late %s\n", "line");
    std::string joined;
    for (const auto& line : log.buffer_lines()) joined += line + "\n";
    return joined;
  });
  ASSERT_TRUE(text.has_value());
  EXPECT_THAT(*text, HasSubstr(" WARN ffmpeg: late line"));
}

TEST(FfmpegLogBridge, LevelMap) {
  const std::pair<int, Level> cases[] = {
      {AV_LOG_PANIC, Level::Error},  {AV_LOG_FATAL, Level::Error}, {AV_LOG_ERROR, Level::Error},
      {AV_LOG_WARNING, Level::Warn}, {AV_LOG_INFO, Level::Info},   {AV_LOG_VERBOSE, Level::Debug},
      {AV_LOG_DEBUG, Level::Debug},  {AV_LOG_TRACE, Level::Trace},
  };
  for (const auto& [av_level, level] : cases) EXPECT_EQ(level_of_ffmpeg(av_level), level) << av_level;
}

}  // namespace
}  // namespace vimo::log
