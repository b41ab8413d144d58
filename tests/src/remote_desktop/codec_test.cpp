#include "src/remote_desktop/codec.h"

#include <gtest/gtest.h>

namespace vimo {
namespace {

TEST(EncodeSize, ScalesDownToTheTargetKeepingTheAspect) {
  struct Case {
    std::uint32_t capture_width, capture_height, target_width, target_height;
    EncodeSize want;
  };
  const Case cases[] = {
      {2880, 1800, 1920, 1080, {1728, 1080}},  // scale 0.6
      {1920, 1080, 3840, 2160, {1920, 1080}},  // never enlarged
      {0, 1080, 1280, 720, {1280, 720}},       // no capture size: the target
      {1920, 0, 1280, 720, {1280, 720}},
      {1001, 601, 0, 0, {1000, 600}},  // no target: the capture size, made even
      {1920, 1080, 1280, 0, {1920, 1080}},
      {3, 3, 0, 0, {2, 2}},
      {1, 0, 0, 1, {2, 2}},
      {1920, 1080, 1, 1, {2, 2}},  // never below 2
      {3840, 2160, 1280, 1280, {1280, 720}},
      {1000, 1000, 333, 999, {332, 332}},  // floored, then even
  };
  for (const auto& c : cases) {
    EXPECT_EQ(encode_size(c.capture_width, c.capture_height, c.target_width, c.target_height), c.want)
        << c.capture_width << "x" << c.capture_height << " to " << c.target_width << "x" << c.target_height;
  }
}

TEST(DefaultBitrate, FollowsTheCodecAndTheSize) {
  struct Case {
    VideoCodec codec;
    std::uint32_t below, large;
  };
  const Case cases[] = {
      {VideoCodec::H264Software, 2000, 4000}, {VideoCodec::H264Hardware, 1500, 2500},
      {VideoCodec::H265Hardware, 1000, 1500}, {VideoCodec::Vp9, 2500, 2500},
      {VideoCodec::Av1, 1200, 1200},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(default_bitrate_kbps(c.codec, 1920, 1078), c.below);
    EXPECT_EQ(default_bitrate_kbps(c.codec, 1920, 1080), c.large);
    EXPECT_EQ(default_bitrate_kbps(c.codec, 1080, 1920), c.large);
    EXPECT_EQ(default_bitrate_kbps(c.codec, 3840, 2160), c.large);
    EXPECT_EQ(default_bitrate_kbps(c.codec, 0, 0), c.below);
  }
}

}  // namespace
}  // namespace vimo
