#include "src/encode/ffmpeg.h"

#include <array>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

extern "C" {
#include <libswscale/swscale.h>
}

#include "shared/messages/text_forms.h"

#include "tests/src/encode/decode_util.h"
#include "tests/support/eventually.h"

namespace vimo::encode {
namespace {

EncoderConfig small_config(VideoCodec codec, std::uint32_t fps = 30) {
  return EncoderConfig{.codec = codec,
                       .width = 64,
                       .height = 48,
                       .capture_width = 64,
                       .capture_height = 48,
                       .fps = fps,
                       .bitrate_kbps = 500};
}

// A frame of a moving gradient, so consecutive frames differ.
std::vector<std::uint8_t> gradient_frame(std::uint32_t width, std::uint32_t height, std::uint32_t n) {
  std::vector<std::uint8_t> rgba(static_cast<std::size_t>(width) * height * 4);
  for (std::uint32_t y = 0; y < height; ++y) {
    for (std::uint32_t x = 0; x < width; ++x) {
      auto* p = &rgba[(static_cast<std::size_t>(y) * width + x) * 4];
      p[0] = static_cast<std::uint8_t>(x * 4 + n * 8);
      p[1] = static_cast<std::uint8_t>(y * 4 + n * 3);
      p[2] = static_cast<std::uint8_t>((x + y) * 2);
      p[3] = 255;
    }
  }
  return rgba;
}

std::vector<EncodedPacket> encode_frames(VideoEncoder& encoder, std::uint32_t count, std::uint32_t first = 0) {
  std::vector<EncodedPacket> all;
  const auto& c = encoder.config();
  for (std::uint32_t n = first; n < first + count; ++n) {
    auto packets = submit_encoder_frame(encoder, gradient_frame(c.capture_width, c.capture_height, n));
    EXPECT_TRUE(packets.ok()) << packets.error().chain_text();
    if (!packets.ok()) break;
    for (auto& p : packets.value()) all.push_back(std::move(p));
  }
  return all;
}

TEST(VideoEncoder, OpensTheFirstCandidateThatWorks) {
  struct Case {
    VideoCodec codec;
    std::string_view want;
  };
  const Case cases[] = {
      {VideoCodec::H264Software, "libx264"}, {VideoCodec::H264Hardware, "libx264"},
      {VideoCodec::H265Hardware, "libx265"}, {VideoCodec::Vp9, "libvpx-vp9"},
      {VideoCodec::Av1, "libaom-av1"},
  };
  for (const auto& c : cases) {
    auto encoder = open_encoder_for_codec(small_config(c.codec));
    ASSERT_TRUE(encoder.ok()) << encoder.error().chain_text();
    EXPECT_EQ(encoder.value().name(), c.want);
    EXPECT_EQ(encoder.value().config(), small_config(c.codec));
  }
}

TEST(VideoEncoder, NamesEveryCandidateWhenNoneOpens) {
  constexpr std::array<std::string_view, 5> candidates = {"hevc_nvenc", "hevc_qsv", "hevc_amf", "hevc_vaapi",
                                                          "vimo-no-such-encoder"};
  auto encoder = open_encoder_for_codec(small_config(VideoCodec::H265Hardware), candidates);
  ASSERT_FALSE(encoder.ok());
  EXPECT_EQ(encoder.error().chain_text(),
            "failed to open H265Hardware encoder (candidates: hevc_nvenc, hevc_qsv, hevc_amf, hevc_vaapi, "
            "vimo-no-such-encoder); last error from vimo-no-such-encoder: encoder vimo-no-such-encoder not available");

  // An encoder that exists but cannot open keeps FFmpeg's reason under the open's context.
  constexpr std::array<std::string_view, 1> unusable = {"hevc_nvenc"};
  auto failed = open_encoder_for_codec(small_config(VideoCodec::H265Hardware), unusable);
  ASSERT_FALSE(failed.ok());
  EXPECT_TRUE(
      failed.error().chain_text().starts_with("failed to open H265Hardware encoder (candidates: hevc_nvenc); "
                                              "last error from hevc_nvenc: opening encoder: "))
      << failed.error().chain_text();
}

TEST(VideoEncoder, RejectsZeroDimensionsBeforeOpening) {
  struct Case {
    std::uint32_t width, height, capture_width, capture_height;
    std::string_view want;
  };
  const Case cases[] = {
      {0, 48, 64, 48, "invalid encoder dimensions: encode 0x48, capture 64x48"},
      {64, 0, 64, 48, "invalid encoder dimensions: encode 64x0, capture 64x48"},
      {64, 48, 0, 48, "invalid encoder dimensions: encode 64x48, capture 0x48"},
      {64, 48, 64, 0, "invalid encoder dimensions: encode 64x48, capture 64x0"},
  };
  for (const auto& c : cases) {
    auto config = small_config(VideoCodec::H264Software);
    config.width = c.width;
    config.height = c.height;
    config.capture_width = c.capture_width;
    config.capture_height = c.capture_height;
    auto encoder = open_encoder_for_codec(config);
    ASSERT_FALSE(encoder.ok());
    EXPECT_EQ(encoder.error().chain_text(), c.want);
  }
}

TEST(VideoEncoder, ZeroFramesPerSecondDoesNotOpen) {
  auto encoder = open_encoder_for_codec(small_config(VideoCodec::H264Software, 0));
  ASSERT_FALSE(encoder.ok());
  EXPECT_TRUE(encoder.error().chain_text().find("opening encoder: ") != std::string::npos)
      << encoder.error().chain_text();
}

TEST(VideoEncoder, TheConfigurationHasADiagnosticForm) {
  EXPECT_EQ(text::text_form(small_config(VideoCodec::Vp9, 25)),
            "EncoderConfig { codec: Vp9, width: 64, height: 48, capture_width: 64, capture_height: 48, fps: 25, "
            "bitrate_kbps: 500 }");
}

TEST(VideoEncoder, AFrameOfTheWrongLengthFailsAndLeavesTheEncoderUsable) {
  auto opened = open_encoder_for_codec(small_config(VideoCodec::H264Software));
  ASSERT_TRUE(opened.ok());
  auto& encoder = opened.value();
  std::vector<std::uint8_t> short_frame(64 * 48 * 4 - 4);
  auto failed = submit_encoder_frame(encoder, short_frame);
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().chain_text(), "rgba frame size mismatch: got 12284 bytes, expected 12288 (64x48x4)");

  auto packets = encode_frames(encoder, 1);
  ASSERT_EQ(packets.size(), 1U);
  EXPECT_TRUE(packets[0].is_keyframe);
  EXPECT_EQ(packets[0].pts, 0);
  EXPECT_FALSE(packets[0].is_config);
}

// libvpx follows the context's group of pictures (x264 and x265 take theirs from their own
// parameters), so its key frames show the interval: half the frame rate, at least 1.
TEST(VideoEncoder, GroupOfPicturesIsHalfTheFrameRate) {
  struct Case {
    std::uint32_t fps;
    std::uint32_t gop;
  };
  const Case cases[] = {{1, 1}, {2, 1}, {3, 1}, {30, 15}, {31, 15}};
  for (const auto& c : cases) {
    auto opened = open_encoder_for_codec(small_config(VideoCodec::Vp9, c.fps));
    ASSERT_TRUE(opened.ok()) << opened.error().chain_text();
    auto packets = encode_frames(opened.value(), 2 * c.gop + 1);
    ASSERT_EQ(packets.size(), 2 * c.gop + 1) << "fps " << c.fps;
    for (std::size_t i = 0; i < packets.size(); ++i) {
      EXPECT_EQ(packets[i].is_keyframe, i % c.gop == 0) << "fps " << c.fps << " packet " << i;
    }
  }
}

TEST(VideoEncoder, EveryOpenStartsWithAKeyFrame) {
  auto opened = open_encoder_for_codec(small_config(VideoCodec::H264Software));
  ASSERT_TRUE(opened.ok());
  auto& encoder = opened.value();
  auto first = encode_frames(encoder, 3);
  ASSERT_EQ(first.size(), 3U);
  EXPECT_TRUE(first[0].is_keyframe);
  EXPECT_FALSE(first[1].is_keyframe);
  EXPECT_EQ(first[2].pts, 2);

  // The current size (after rounding to even) keeps the encoder and its frame count.
  ASSERT_TRUE(set_encode_size(encoder, 65, 49).ok());
  auto same = encode_frames(encoder, 1, 3);
  ASSERT_EQ(same.size(), 1U);
  EXPECT_FALSE(same[0].is_keyframe);
  EXPECT_EQ(same[0].pts, 3);

  ASSERT_TRUE(set_encode_size(encoder, 33, 1).ok());
  EXPECT_EQ(encoder.name(), "libx264");
  EXPECT_EQ(encoder.config().width, 32U);
  EXPECT_EQ(encoder.config().height, 2U);
  EXPECT_EQ(encoder.config().capture_width, 64U);
  auto resized = encode_frames(encoder, 2);
  ASSERT_EQ(resized.size(), 2U);
  EXPECT_TRUE(resized[0].is_keyframe);
  EXPECT_EQ(resized[0].pts, 0);
  EXPECT_EQ(resized[0].width, 32U);
  EXPECT_EQ(resized[0].height, 2U);
  EXPECT_FALSE(resized[1].is_keyframe);

  ASSERT_TRUE(set_bitrate(encoder, 800).ok());
  EXPECT_EQ(encoder.config().bitrate_kbps, 800U);
  auto rerated = encode_frames(encoder, 1);
  ASSERT_EQ(rerated.size(), 1U);
  EXPECT_TRUE(rerated[0].is_keyframe);

  auto zero = set_bitrate(encoder, 0);
  ASSERT_FALSE(zero.ok());
  EXPECT_EQ(zero.error().chain_text(), "bitrate must be > 0 kbps; got 0");
  EXPECT_EQ(encoder.config().bitrate_kbps, 800U);
}

TEST(VideoEncoder, AFailedReopenLeavesADrainedEncoderUntilAChangeSucceeds) {
  auto opened = open_encoder_for_codec(small_config(VideoCodec::H264Software));
  ASSERT_TRUE(opened.ok());
  auto& encoder = opened.value();
  ASSERT_EQ(encode_frames(encoder, 2).size(), 2U);

  auto failed = set_encode_size(encoder, 100000, 100000);
  ASSERT_FALSE(failed.ok());
  EXPECT_TRUE(failed.error().chain_text().starts_with("opening encoder: ")) << failed.error().chain_text();
  EXPECT_EQ(encoder.config().width, 64U);
  EXPECT_FALSE(submit_encoder_frame(encoder, gradient_frame(64, 48, 0)).ok());
  EXPECT_FALSE(submit_encoder_frame(encoder, gradient_frame(64, 48, 1)).ok());

  ASSERT_TRUE(set_encode_size(encoder, 32, 24).ok());
  auto packets = encode_frames(encoder, 1);
  ASSERT_EQ(packets.size(), 1U);
  EXPECT_TRUE(packets[0].is_keyframe);
}

// Rows of 1470 pixels do not fill the 32-byte lines of the input plane, and a frame may start
// anywhere in memory; a copy or a read that ignored either would shear a vertical bar into a slope.
TEST(VideoEncoder, ConvertsFramesOfAnyWidthAndPlaceWithoutSkew) {
  struct Case {
    std::uint32_t width;
    std::size_t offset;  // of the frame's first byte past an aligned start
  };
  const Case cases[] = {{1470, 0}, {1472, 0}, {1472, 4}, {1470, 4}};
  constexpr std::uint32_t kHeight = 96;
  constexpr std::uint32_t kBarLeft = 600;
  constexpr std::uint32_t kBarRight = 870;
  for (const auto& c : cases) {
    const std::size_t frame_bytes = std::size_t{c.width} * kHeight * 4;
    std::vector<std::uint8_t> storage(frame_bytes + 64);
    const auto misalign = reinterpret_cast<std::uintptr_t>(storage.data()) % 32;
    std::uint8_t* rgba = storage.data() + (misalign == 0 ? 0 : 32 - misalign) + c.offset;
    for (std::uint32_t y = 0; y < kHeight; ++y) {
      for (std::uint32_t x = 0; x < c.width; ++x) {
        const std::uint8_t v = (x >= kBarLeft && x < kBarRight) ? 235 : 16;
        auto* p = rgba + (static_cast<std::size_t>(y) * c.width + x) * 4;
        p[0] = p[1] = p[2] = v;
        p[3] = 255;
      }
    }
    EncoderConfig config{.codec = VideoCodec::H264Software,
                         .width = c.width,
                         .height = kHeight,
                         .capture_width = c.width,
                         .capture_height = kHeight,
                         .fps = 30,
                         .bitrate_kbps = 8000};
    auto opened = open_encoder_for_codec(config);
    ASSERT_TRUE(opened.ok());
    auto packets = submit_encoder_frame(opened.value(), std::span<const std::uint8_t>(rgba, frame_bytes));
    ASSERT_TRUE(packets.ok());
    ASSERT_EQ(packets.value().size(), 1U);

    auto pictures = testing::decode_luma("h264", packets.value());
    ASSERT_EQ(pictures.size(), 1U);
    const auto& picture = pictures[0];
    ASSERT_EQ(picture.width, c.width);
    ASSERT_EQ(picture.height, kHeight);
    for (std::uint32_t y = 0; y < kHeight; y += 8) {
      for (std::uint32_t x : {kBarLeft - 40, kBarLeft + 20, kBarRight - 20, kBarRight + 40}) {
        const bool inside = x >= kBarLeft && x < kBarRight;
        const int luma = picture.at(x, y);
        EXPECT_TRUE(inside ? luma > 180 : luma < 60)
            << "width " << c.width << " offset " << c.offset << " x " << x << " y " << y << " luma " << luma;
      }
    }
  }
}

// Noise over a gradient: every byte differs from its neighbours, so a slice boundary that
// read or wrote a row of the wrong slice, or a chroma row taken from the wrong pair of lines,
// changes the output.
std::vector<std::uint8_t> noisy_frame(std::uint32_t width, std::uint32_t height) {
  std::vector<std::uint8_t> rgba(static_cast<std::size_t>(width) * height * 4);
  std::uint32_t state = 2463534242U;
  for (std::size_t i = 0; i < rgba.size(); ++i) {
    state ^= state << 13;
    state ^= state >> 17;
    state ^= state << 5;
    rgba[i] = static_cast<std::uint8_t>((state & 0x3f) + (i / 4 % width) * 192 / width);
  }
  return rgba;
}

// The conversion on one thread by a plain scaler over the whole frame.
std::vector<std::uint8_t> reference_conversion(const EncoderConfig& c, const std::vector<std::uint8_t>& rgba) {
  struct Free {
    void operator()(SwsContext* s) const { sws_freeContext(s); }
  };
  std::unique_ptr<SwsContext, Free> scaler(sws_getContext(
      static_cast<int>(c.capture_width), static_cast<int>(c.capture_height), AV_PIX_FMT_RGBA, static_cast<int>(c.width),
      static_cast<int>(c.height), AV_PIX_FMT_YUV420P, SWS_BILINEAR, nullptr, nullptr, nullptr));
  EXPECT_TRUE(scaler);
  if (!scaler) return {};
  const std::uint32_t chroma_width = (c.width + 1) / 2;
  const std::uint32_t chroma_height = (c.height + 1) / 2;
  // Lines padded to 64 bytes, as the converter's vector code may write up to a whole vector.
  const auto padded = [](std::uint32_t n) { return (n + 63) / 64 * 64; };
  std::vector<std::uint8_t> y(padded(c.width) * c.height + 64), u(padded(chroma_width) * chroma_height + 64),
      v(padded(chroma_width) * chroma_height + 64);
  std::uint8_t* planes[4] = {y.data(), u.data(), v.data(), nullptr};
  int lines[4] = {static_cast<int>(padded(c.width)), static_cast<int>(padded(chroma_width)),
                  static_cast<int>(padded(chroma_width)), 0};
  // Source lines padded too, the pixel after each row's last a copy of it: the edge's colour is
  // the edge's own wherever the converter reads one pixel past a row.
  const std::size_t row = std::size_t{c.capture_width} * 4;
  const std::size_t line = padded(static_cast<std::uint32_t>(row + 4));
  std::vector<std::uint8_t> source(line * c.capture_height + 64);
  const auto skip = (64 - reinterpret_cast<std::uintptr_t>(source.data()) % 64) % 64;
  for (std::uint32_t r = 0; r < c.capture_height; ++r) {
    std::uint8_t* to = source.data() + skip + r * line;
    std::copy_n(rgba.begin() + static_cast<std::ptrdiff_t>(r * row), row, to);
    std::copy_n(to + row - 4, 4, to + row);
  }
  const std::uint8_t* in[4] = {source.data() + skip, nullptr, nullptr, nullptr};
  int in_lines[4] = {static_cast<int>(line), 0, 0, 0};
  EXPECT_EQ(sws_scale(scaler.get(), in, in_lines, 0, static_cast<int>(c.capture_height), planes, lines),
            static_cast<int>(c.height));
  std::vector<std::uint8_t> out;
  const auto append = [&](const std::vector<std::uint8_t>& plane, std::uint32_t width, std::uint32_t height, int line) {
    for (std::uint32_t row = 0; row < height; ++row) {
      const auto* start = plane.data() + static_cast<std::size_t>(row) * static_cast<std::size_t>(line);
      out.insert(out.end(), start, start + width);
    }
  };
  append(y, c.width, c.height, lines[0]);
  append(u, chroma_width, chroma_height, lines[1]);
  append(v, chroma_width, chroma_height, lines[2]);
  return out;
}

// Converting in slices on several threads must give exactly the pixels of one thread over the
// whole frame: at the full-HD size, at an odd capture size scaled to an even encode size (slices
// of the output then start at source rows between two lines, and the last chroma column pairs the
// edge pixel with the one past it), at rows that are not a multiple of the vector width (copied to
// aligned lines first), upscaled, and with more threads than rows per slice.
TEST(FrameConversion, SlicesOnSeveralThreadsGiveTheSamePixelsAsOneThread) {
  struct Case {
    std::uint32_t capture_width, capture_height, width, height;
  };
  const Case cases[] = {
      {1920, 1080, 1920, 1080}, {1365, 767, 1364, 766}, {1921, 1081, 1280, 720},
      {1280, 720, 1920, 1080},  {250, 37, 250, 38},     {64, 16, 64, 16},
  };
  for (const auto& c : cases) {
    const EncoderConfig config{.codec = VideoCodec::H264Software,
                               .width = c.width,
                               .height = c.height,
                               .capture_width = c.capture_width,
                               .capture_height = c.capture_height,
                               .fps = 30,
                               .bitrate_kbps = 4000};
    const auto rgba = noisy_frame(c.capture_width, c.capture_height);
    const auto reference = reference_conversion(config, rgba);
    for (unsigned threads : {1U, 2U, 3U, 4U, 8U}) {
      auto converted = convert_frame(config, rgba, threads);
      ASSERT_TRUE(converted.ok()) << converted.error().chain_text();
      // Compared as a whole first; the first differing byte names the plane and row.
      if (converted.value() == reference) continue;
      ASSERT_EQ(converted.value().size(), reference.size());
      std::size_t at = 0;
      while (converted.value()[at] == reference[at]) ++at;
      ADD_FAILURE() << c.capture_width << "x" << c.capture_height << " to " << c.width << "x" << c.height << " on "
                    << threads << " threads differs first at byte " << at << " of " << reference.size();
    }
  }
}

TEST(FrameConversion, RefusesAFrameOfTheWrongSize) {
  const EncoderConfig config{
      .codec = VideoCodec::H264Software, .width = 64, .height = 48, .capture_width = 64, .capture_height = 48};
  const std::vector<std::uint8_t> short_frame(64 * 48 * 4 - 4);
  auto converted = convert_frame(config, short_frame, 2);
  ASSERT_FALSE(converted.ok());
  EXPECT_EQ(converted.error().chain_text(), "rgba frame size mismatch: got 12284 bytes, expected 12288 (64x48x4)");
}

std::size_t thread_count() {
  std::size_t n = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/task")) ++n;
  return n;
}

// The conversion's threads exist only while an encoder is open: an encoder that has converted a
// frame and is then closed leaves no thread behind, and an open that never saw a frame starts none.
TEST(FrameConversion, TheConversionThreadsGoWithTheEncoder) {
  const std::size_t before = thread_count();
  EncoderConfig config = small_config(VideoCodec::H264Software);
  config.width = config.capture_width = 1280;
  config.height = config.capture_height = 720;
  {
    auto encoder = open_encoder_for_codec(config);
    ASSERT_TRUE(encoder.ok()) << encoder.error().chain_text();
    auto packets = submit_encoder_frame(encoder.value(), gradient_frame(1280, 720, 0));
    ASSERT_TRUE(packets.ok()) << packets.error().chain_text();
  }
  EXPECT_TRUE(testing::eventually([&] { return thread_count() <= before; })) << thread_count() << " > " << before;
}

}  // namespace
}  // namespace vimo::encode
