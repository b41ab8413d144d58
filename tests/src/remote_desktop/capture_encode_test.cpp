// Frames of the simulated Mac's display, taken with next_frame_blocking, through the encoders; the
// streams read back with ffprobe.
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "src/base/runtime.h"
#include "src/encode/ffmpeg.h"
#include "src/platform/frameworks/displays_standin.h"
#include "src/platform/frameworks/standin_directory.h"
#include "src/platform/macos/capture.h"
#include "src/remote_desktop/codec.h"

#include "tests/src/encode/stream_files.h"
#include "tests/support/temp_dir.h"

namespace vimo {
namespace {

using namespace std::chrono_literals;

struct Case {
  VideoCodec codec;
  testing::StreamFile file;
  const char* format;
};

class CaptureEncode : public ::testing::TestWithParam<Case> {
 protected:
  void SetUp() override {
    testing::write_file(dir_ / "tcc.json", R"({"screen_recording": true})");
    testing::write_file(dir_ / "displays.json", R"({"displays": [{"id": 7, "capture_size": [160, 96],
        "row_padding": 64, "delivery": "on_request", "resize_after": 12, "resize_to": [128, 80]}]})");
    testing::write_executable(dir_ / "sw_vers", "#!/bin/sh\necho 14.5\n");
    auto runtime = Runtime::create(Runtime::Options{.worker_threads = 1, .blocking_threads = 1});
    ASSERT_TRUE(runtime.ok());
    runtime_ = std::move(runtime).value();
  }

  testing::TempDir dir_;
  frameworks::ScopedStandinDirectory standin_{dir_.path()};
  std::unique_ptr<Runtime> runtime_;
};

TEST_P(CaptureEncode, ASizeChangeOpensANewEncoderThatStartsWithAKeyFrame) {
  const Case c = GetParam();
  platform::CaptureOptions options;
  options.sw_vers = dir_ / "sw_vers";
  options.timings.frame_wait = 30s;  // each frame is handed out just before it is awaited
  auto capture = platform::open_screen_capture(LinuxCaptureBackend::Auto, options);
  ASSERT_FALSE(capture.error().has_value()) << *capture.error();

  std::optional<encode::VideoEncoder> encoder;
  std::vector<encode::EncodedPacket> packets;
  std::vector<std::size_t> opened_at;  // packet index of each encoder's first packet
  // Twelve frames of each size, each handed out when the one before has been encoded.
  for (int n = 0; n < 24; ++n) {
    frameworks::standin::hand_out_frames(7);
    auto frame = next_frame_blocking(runtime_->executor(), capture);
    ASSERT_TRUE(frame.has_value()) << "frame " << n;
    if (!encoder || encoder->config().capture_width != frame->width ||
        encoder->config().capture_height != frame->height) {
      const auto size = encode_size(frame->width, frame->height, 0, 0);
      auto opened = encode::open_encoder_for_codec(
          encode::EncoderConfig{.codec = c.codec,
                                .width = size.width,
                                .height = size.height,
                                .capture_width = frame->width,
                                .capture_height = frame->height,
                                .fps = 30,
                                .bitrate_kbps = default_bitrate_kbps(c.codec, size.width, size.height)});
      ASSERT_TRUE(opened.ok()) << opened.error().chain_text();
      encoder = std::move(opened).value();
      opened_at.push_back(packets.size());
    }
    auto out = encode::submit_encoder_frame(*encoder, frame->rgba);
    ASSERT_TRUE(out.ok()) << out.error().chain_text();
    ASSERT_EQ(out.value().size(), 1U);
    packets.push_back(std::move(out.value()[0]));
  }
  ASSERT_EQ(opened_at, (std::vector<std::size_t>{0, 12}));
  ASSERT_EQ(packets.size(), 24U);

  testing::TempDir out_dir;
  const auto path = out_dir / "stream";
  testing::write_stream_file(path, c.file, packets);
  const auto probed = testing::probe_stream(path, c.format);
  EXPECT_EQ(probed.counted_frames, packets.size());
  ASSERT_EQ(probed.frames.size(), packets.size());
  for (std::size_t i = 0; i < packets.size(); ++i) {
    const bool before_change = i < opened_at[1];
    EXPECT_EQ(probed.frames[i].width, before_change ? 160U : 128U) << i;
    EXPECT_EQ(probed.frames[i].height, before_change ? 96U : 80U) << i;
    if (i == 0 || i == opened_at[1]) {
      EXPECT_TRUE(probed.frames[i].key_frame) << i;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Codecs, CaptureEncode,
                         ::testing::Values(Case{VideoCodec::H264Software, testing::StreamFile::AnnexB, "h264"},
                                           Case{VideoCodec::H265Hardware, testing::StreamFile::AnnexB, "hevc"},
                                           Case{VideoCodec::Vp9, testing::StreamFile::Ivf, "ivf"},
                                           Case{VideoCodec::Av1, testing::StreamFile::Obu, "obu"}));

}  // namespace
}  // namespace vimo
