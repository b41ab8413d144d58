#include "src/remote_desktop/black_frame.h"

#include <cstdint>
#include <vector>

#include <gtest/gtest.h>

namespace vimo {
namespace {

std::vector<std::uint8_t> frame(std::uint32_t w, std::uint32_t h, std::uint8_t r, std::uint8_t g, std::uint8_t b) {
  std::vector<std::uint8_t> px(std::size_t{w} * h * 4);
  for (std::size_t i = 0; i < px.size(); i += 4) {
    px[i] = r;
    px[i + 1] = g;
    px[i + 2] = b;
    px[i + 3] = 255;
  }
  return px;
}

TEST(BlackFrameTest, DarknessIsALumaBelowThirteen) {
  EXPECT_FALSE(is_dark_frame(frame(64, 64, 13, 13, 13), 64, 64));
  EXPECT_TRUE(is_dark_frame(frame(64, 64, 12, 12, 12), 64, 64));
  // The weights: pure blue up to 174 is still below the line, pure green 19 is not.
  EXPECT_TRUE(is_dark_frame(frame(64, 64, 0, 0, 175), 64, 64));
  EXPECT_FALSE(is_dark_frame(frame(64, 64, 0, 0, 176), 64, 64));
  EXPECT_FALSE(is_dark_frame(frame(64, 64, 0, 19, 0), 64, 64));
}

TEST(BlackFrameTest, SmallShortAndEmptyFramesAreNeverDark) {
  EXPECT_FALSE(is_dark_frame(frame(7, 9, 0, 0, 0), 7, 9));  // 63 samples
  EXPECT_TRUE(is_dark_frame(frame(8, 8, 0, 0, 0), 8, 8));   // 64 samples
  auto short_buffer = frame(64, 64, 0, 0, 0);
  short_buffer.pop_back();
  EXPECT_FALSE(is_dark_frame(short_buffer, 64, 64));
  EXPECT_FALSE(is_dark_frame({}, 0, 0));
  // A size whose pixel count overflows what a buffer could hold.
  EXPECT_FALSE(is_dark_frame(frame(8, 8, 0, 0, 0), 0x80000000u, 0x80000000u));
}

TEST(BlackFrameTest, NinetyNinePointFivePercentOfTheSamplesDecide) {
  // 1920 × 1080: step 506, 4099 samples; 20 bright samples (99.51 % dark) keep it dark, 21 do not.
  for (auto [bright, dark] : {std::pair{20, true}, std::pair{21, false}}) {
    auto px = frame(1920, 1080, 0, 0, 0);
    for (int i = 0; i < bright; ++i) px[std::size_t{506} * 4 * (i * 100)] = 255;
    EXPECT_EQ(is_dark_frame(px, 1920, 1080), dark) << bright;
  }
}

TEST(BlackFrameTest, WatchdogAnswersDarkOncePerBlackPeriodAndRecoveredWhenItEnds) {
  const auto black = frame(1920, 1080, 0, 0, 0);
  const auto pixels = frame(1920, 1080, 200, 200, 200);
  const platform::CapturedFrame content{
      .rgba = platform::FrameBytes(pixels.begin(), pixels.end()), .captured_at = {}, .width = 1920, .height = 1080};
  BlackFrameWatchdog w;
  for (int i = 0; i < 44; ++i) EXPECT_EQ(check_black_frame(w, black, 1920, 1080), BlackFrameVerdict::Nothing) << i;
  EXPECT_EQ(check_black_frame(w, black, 1920, 1080), BlackFrameVerdict::Dark);
  for (int i = 0; i < 100; ++i) EXPECT_EQ(check_black_frame(w, black, 1920, 1080), BlackFrameVerdict::Nothing);
  EXPECT_EQ(check_black_frame(w, content), BlackFrameVerdict::Recovered);
  EXPECT_EQ(check_black_frame(w, content), BlackFrameVerdict::Nothing);
  // A small black frame breaks a streak.
  for (int i = 0; i < 44; ++i) check_black_frame(w, black, 1920, 1080);
  EXPECT_EQ(check_black_frame(w, frame(7, 9, 0, 0, 0), 7, 9), BlackFrameVerdict::Nothing);
  EXPECT_EQ(w.dark_streak, 0u);
  EXPECT_EQ(check_black_frame(w, black, 1920, 1080), BlackFrameVerdict::Nothing);
}

TEST(BlackFrameTest, AShortBufferAfterADarkAnswerRecovers) {
  const auto black = frame(8, 8, 0, 0, 0);
  BlackFrameWatchdog w{.threshold = 2};
  check_black_frame(w, black, 8, 8);
  EXPECT_EQ(check_black_frame(w, black, 8, 8), BlackFrameVerdict::Dark);
  std::vector<std::uint8_t> shorter(black.begin(), black.end() - 4);
  EXPECT_EQ(check_black_frame(w, shorter, 8, 8), BlackFrameVerdict::Recovered);
}

}  // namespace
}  // namespace vimo
