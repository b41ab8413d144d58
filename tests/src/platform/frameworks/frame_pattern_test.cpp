#include "src/platform/frameworks/frame_pattern.h"

#include <random>
#include <vector>

#include <gtest/gtest.h>

namespace vimo::frameworks {
namespace {

std::vector<std::uint8_t> draw(FramePicture picture, std::uint32_t display, std::uint32_t frame, std::uint64_t us,
                               std::uint32_t w, std::uint32_t h) {
  std::vector<std::uint8_t> bgra(std::size_t{w} * h * 4);
  render_frame(picture, display, frame, us, w, h, std::size_t{w} * 4, bgra.data());
  return bgra;
}

// The luma plane an encoder would see, with the damage lossy coding does: each 2 × 2 block
// averaged (as chroma subsampling and quantisation smear edges) and noise of ±40 levels.
std::vector<std::uint8_t> lossy_luma(const std::vector<std::uint8_t>& bgra, std::uint32_t w, std::uint32_t h) {
  std::vector<std::uint8_t> y(std::size_t{w} * h);
  for (std::size_t i = 0; i < y.size(); ++i) {
    y[i] = static_cast<std::uint8_t>((bgra[i * 4] + bgra[i * 4 + 1] + bgra[i * 4 + 2]) / 3);
  }
  std::mt19937 noise(7);
  std::uniform_int_distribution<int> d(-40, 40);
  std::vector<std::uint8_t> out(y.size());
  for (std::uint32_t r = 0; r + 1 < h; r += 2) {
    for (std::uint32_t c = 0; c + 1 < w; c += 2) {
      const int avg = (y[r * w + c] + y[r * w + c + 1] + y[(r + 1) * w + c] + y[(r + 1) * w + c + 1]) / 4;
      for (std::uint32_t k = 0; k < 4; ++k) {
        out[(r + k / 2) * w + c + k % 2] = static_cast<std::uint8_t>(std::clamp(avg + d(noise), 0, 255));
      }
    }
  }
  return out;
}

TEST(FramePattern, TheStampReadsBackThroughLossyCodingAtEveryWidth) {
  const FrameStamp stamp{123456, 1'765'432'109'876'543ULL};
  for (std::uint32_t w : {1920U, 1470U, 640U, 160U}) {
    const std::uint32_t h = 200;
    auto bgra = draw(FramePicture::Desktop, 1, stamp.frame, stamp.produced_us, w, h);
    EXPECT_EQ(read_stamp(bgra.data(), w, h, std::size_t{w} * 4, 4), stamp) << w;
    auto y = lossy_luma(bgra, w, h);
    EXPECT_EQ(read_stamp(y.data(), w, h, w, 1), stamp) << w;
  }
}

TEST(FramePattern, TheStampReadsBackFromAHalfSizePicture) {
  const FrameStamp stamp{42, 99};
  auto bgra = draw(FramePicture::Desktop, 2, stamp.frame, stamp.produced_us, 1280, 720);
  std::vector<std::uint8_t> half(640 * 360);
  for (std::uint32_t r = 0; r < 360; ++r) {
    for (std::uint32_t c = 0; c < 640; ++c) half[r * 640 + c] = bgra[((r * 2) * 1280 + c * 2) * 4 + 1];
  }
  EXPECT_EQ(read_stamp(half.data(), 640, 360, 640, 1, 1280), stamp);
}

TEST(FramePattern, NoStampIsReadWhereThereIsNone) {
  auto still = draw(FramePicture::Still, 1, 5, 5, 320, 200);
  EXPECT_FALSE(read_stamp(still.data(), 320, 200, 320 * 4, 4));
  auto black = draw(FramePicture::Black, 1, 5, 5, 320, 200);
  EXPECT_FALSE(read_stamp(black.data(), 320, 200, 320 * 4, 4));
  // A damaged bit fails the check byte rather than giving a wrong stamp.
  auto bgra = draw(FramePicture::Desktop, 1, 77, 1000, 320, 200);
  const std::uint32_t cols = stamp_columns(320);
  const std::uint32_t bit = 10;  // inside the frame number
  const std::uint32_t bx = (bit % cols) * kStampBlock, by = (bit / cols) * kStampBlock;
  for (std::uint32_t r = by; r < by + kStampBlock; ++r) {
    for (std::uint32_t c = bx; c < bx + kStampBlock; ++c) {
      for (int k = 0; k < 3; ++k) bgra[(r * 320 + c) * 4 + k] ^= 0xFF;
    }
  }
  EXPECT_FALSE(read_stamp(bgra.data(), 320, 200, 320 * 4, 4));
}

TEST(FramePattern, PicturesAreDeterministicAndMove) {
  EXPECT_EQ(draw(FramePicture::Desktop, 1, 30, 5, 320, 200), draw(FramePicture::Desktop, 1, 30, 5, 320, 200));
  EXPECT_NE(draw(FramePicture::Desktop, 1, 30, 5, 320, 200), draw(FramePicture::Desktop, 1, 31, 5, 320, 200));
  EXPECT_NE(draw(FramePicture::Desktop, 1, 30, 5, 320, 200), draw(FramePicture::Desktop, 2, 30, 5, 320, 200));
  EXPECT_EQ(draw(FramePicture::Still, 1, 3, 5, 320, 200), draw(FramePicture::Still, 1, 900, 6, 320, 200));
  auto black = draw(FramePicture::Black, 1, 3, 5, 16, 16);
  for (std::size_t i = 0; i < black.size(); i += 4) {
    ASSERT_EQ(black[i] | black[i + 1] | black[i + 2], 0);
    ASSERT_EQ(black[i + 3], 255);
  }
}

TEST(FramePattern, RowPaddingIsLeftAlone) {
  const std::uint32_t w = 40, h = 30;
  const std::size_t stride = w * 4 + 24;
  std::vector<std::uint8_t> bgra(stride * h, 0xAB);
  render_frame(FramePicture::Desktop, 1, 1, 1, w, h, stride, bgra.data());
  for (std::uint32_t r = 0; r < h; ++r) {
    for (std::size_t c = w * 4; c < stride; ++c) ASSERT_EQ(bgra[r * stride + c], 0xAB);
  }
}

}  // namespace
}  // namespace vimo::frameworks
