#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "src/encode/ffmpeg.h"

#include "tests/src/encode/stream_files.h"
#include "tests/support/temp_dir.h"

namespace vimo::encode {
namespace {

std::vector<std::uint8_t> frame_of(std::uint32_t width, std::uint32_t height, std::uint32_t n) {
  std::vector<std::uint8_t> rgba(static_cast<std::size_t>(width) * height * 4);
  for (std::uint32_t y = 0; y < height; ++y) {
    for (std::uint32_t x = 0; x < width; ++x) {
      auto* p = &rgba[(static_cast<std::size_t>(y) * width + x) * 4];
      p[0] = static_cast<std::uint8_t>(x * 3 + n * 5);
      p[1] = static_cast<std::uint8_t>(y * 3);
      p[2] = static_cast<std::uint8_t>(n * 7);
      p[3] = 255;
    }
  }
  return rgba;
}

struct Case {
  VideoCodec codec;
  testing::StreamFile file;
  const char* format;
};

class StreamProbe : public ::testing::TestWithParam<Case> {};

TEST_P(StreamProbe, ASizeChangeStartsANewEncoderWithAKeyFrame) {
  const Case c = GetParam();
  std::vector<EncodedPacket> packets;
  constexpr std::uint32_t kFramesPerSize = 20;
  const std::uint32_t sizes[][2] = {{160, 96}, {128, 80}};
  for (const auto& size : sizes) {
    auto opened = open_encoder_for_codec(EncoderConfig{.codec = c.codec,
                                                       .width = size[0],
                                                       .height = size[1],
                                                       .capture_width = size[0],
                                                       .capture_height = size[1],
                                                       .fps = 30,
                                                       .bitrate_kbps = 600});
    ASSERT_TRUE(opened.ok()) << opened.error().chain_text();
    for (std::uint32_t n = 0; n < kFramesPerSize; ++n) {
      auto out = submit_encoder_frame(opened.value(), frame_of(size[0], size[1], n));
      ASSERT_TRUE(out.ok()) << out.error().chain_text();
      // Each frame comes out at once: no encoder holds frames back.
      ASSERT_EQ(out.value().size(), 1U) << "frame " << n;
      packets.push_back(std::move(out.value()[0]));
    }
  }
  testing::TempDir dir;
  const auto path = dir / "stream";
  testing::write_stream_file(path, c.file, packets);
  const auto probed = testing::probe_stream(path, c.format);
  EXPECT_EQ(probed.counted_frames, 2 * kFramesPerSize);
  ASSERT_EQ(probed.frames.size(), 2 * kFramesPerSize);
  for (std::uint32_t i = 0; i < probed.frames.size(); ++i) {
    const auto& frame = probed.frames[i];
    const auto& size = sizes[i / kFramesPerSize];
    EXPECT_EQ(frame.width, size[0]) << i;
    EXPECT_EQ(frame.height, size[1]) << i;
    if (i % kFramesPerSize == 0) {
      EXPECT_TRUE(frame.key_frame) << i;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Codecs, StreamProbe,
                         ::testing::Values(Case{VideoCodec::H264Software, testing::StreamFile::AnnexB, "h264"},
                                           Case{VideoCodec::H265Hardware, testing::StreamFile::AnnexB, "hevc"},
                                           Case{VideoCodec::Vp9, testing::StreamFile::Ivf, "ivf"},
                                           Case{VideoCodec::Av1, testing::StreamFile::Obu, "obu"}));

}  // namespace
}  // namespace vimo::encode
