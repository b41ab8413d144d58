// The picture rules of a relayed frame (size, scaling, stand-in black pixel, fingerprint and
// repeats), the JPEG quality rule and the Base64 text.
#include "src/remote_desktop/relay_image.h"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "src/base/base64.h"
#include "src/remote_desktop/jpeg.h"

namespace vimo {
namespace {

TEST(RelayScaledSize, FitsTheTargetsWithoutEnlarging) {
  struct Case {
    std::uint32_t w, h, tw, th;
    ImageSize want;
  };
  const Case cases[] = {
      {2560, 1440, 1280, 1280, {1280, 720}},  // the width limits
      {1280, 720, 1920, 1080, {1280, 720}},   // never enlarged
      {1920, 1080, 0, 1080, {1, 1}},          // a target of 0 counts as 1: 1 px wide, at least 1 high
      {1000, 1000, 0, 0, {1, 1}},
      {100, 50, 50, 5000, {50, 25}},
      {7680, 4320, 10000, 10000, {3840, 2160}},  // at most 3840 × 2160
      {3, 3, 2, 2, {2, 2}},                      // 2/3 × 3 = 2
      {5, 1, 3, 100, {3, 1}},                    // 0.6 × 1 = 0.6 rounds to 1
      {5, 10, 5, 5, {3, 5}},                     // 0.5 × 5 = 2.5 rounds half away from zero
  };
  for (const auto& c : cases) {
    EXPECT_EQ(relay_scaled_size(c.w, c.h, c.tw, c.th), c.want) << c.w << "x" << c.h << " to " << c.tw << "x" << c.th;
  }
}

std::vector<std::uint8_t> numbered_pixels(std::uint32_t width, std::uint32_t height) {
  std::vector<std::uint8_t> rgba;
  for (std::uint32_t y = 0; y < height; ++y) {
    for (std::uint32_t x = 0; x < width; ++x) {
      rgba.insert(rgba.end(), {static_cast<std::uint8_t>(x), static_cast<std::uint8_t>(y), 0, 255});
    }
  }
  return rgba;
}

TEST(RelayImageScaler, NearestNeighbourWithIntegerIndexes) {
  const auto rgba = numbered_pixels(5, 3);
  RelayImageScaler scaler;
  const RgbaView image = scaler.image_for(rgba, 5, 3, 3, 100);  // scale 0.6: 3 × 2
  ASSERT_EQ(image.width, 3U);
  ASSERT_EQ(image.height, 2U);
  ASSERT_EQ(image.rgba.size(), 3U * 2 * 4);
  // Destination (x, y) copies source (x × 5 / 3, y × 3 / 2).
  const std::uint32_t want_x[] = {0, 1, 3};
  const std::uint32_t want_y[] = {0, 1};
  for (std::uint32_t y = 0; y < 2; ++y) {
    for (std::uint32_t x = 0; x < 3; ++x) {
      EXPECT_EQ(image.rgba[(y * 3 + x) * 4], want_x[x]) << x << "," << y;
      EXPECT_EQ(image.rgba[(y * 3 + x) * 4 + 1], want_y[y]) << x << "," << y;
    }
  }
}

TEST(RelayImageScaler, AFrameOfTheRightSizeIsUsedAsItIs) {
  const auto rgba = numbered_pixels(4, 4);
  RelayImageScaler scaler;
  const RgbaView image = scaler.image_for(rgba, 4, 4, 100, 100);
  EXPECT_EQ(image.rgba.data(), rgba.data());
  EXPECT_EQ(image.width, 4U);
}

TEST(RelayImageScaler, AFrameWithoutItsPixelsBecomesOneOpaqueBlackPixel) {
  const auto rgba = numbered_pixels(4, 4);
  RelayImageScaler scaler;
  struct Case {
    std::size_t bytes;
    std::uint32_t w, h;
  };
  for (const Case c : {Case{rgba.size(), 0, 4}, Case{rgba.size(), 4, 0}, Case{rgba.size() - 1, 4, 4}}) {
    const RgbaView image = scaler.image_for(std::span(rgba).first(c.bytes), c.w, c.h, 100, 100);
    EXPECT_EQ(image.width, 1U);
    EXPECT_EQ(image.height, 1U);
    EXPECT_EQ(std::vector<std::uint8_t>(image.rgba.begin(), image.rgba.end()),
              (std::vector<std::uint8_t>{0, 0, 0, 255}));
  }
}

TEST(RelayFingerprint, SamplesEverySixtyFourthByte) {
  std::vector<std::uint8_t> bytes(256, 0);
  EXPECT_EQ(relay_fingerprint({}), 0xcbf29ce484222325ULL);
  // One byte 0x61 ("a"): FNV-1a 64 of "a".
  EXPECT_EQ(relay_fingerprint(std::vector<std::uint8_t>{0x61}), 0xaf63dc4c8601ec8cULL);
  const auto before = relay_fingerprint(bytes);
  bytes[1] = 9;  // not sampled
  bytes[63] = 9;
  EXPECT_EQ(relay_fingerprint(bytes), before);
  bytes[128] = 9;  // sampled
  EXPECT_NE(relay_fingerprint(bytes), before);
}

TEST(RepeatFilter, AfterASentFrameFiftyNineRepeatsAreSkippedAndTheSixtiethIsSent) {
  RepeatFilter filter;
  std::vector<int> sent_at;
  for (int tick = 0; tick < 130; ++tick) {
    if (filter.should_send(42)) {
      filter.sent(42);
      sent_at.push_back(tick);
    }
  }
  EXPECT_EQ(sent_at, (std::vector<int>{0, 60, 120}));
  EXPECT_TRUE(filter.should_send(43));  // a change goes at once
}

TEST(RelayJpegQuality, DefaultsAndLimits) {
  EXPECT_EQ(relay_jpeg_quality(std::nullopt), 80);
  EXPECT_EQ(relay_jpeg_quality(10), 30);
  EXPECT_EQ(relay_jpeg_quality(100), 95);
  EXPECT_EQ(relay_jpeg_quality(55), 55);
}

TEST(JpegEncoder, GrowsItsBufferForALargePictureAndRefusesAnEmptyOne) {
  auto encoder = JpegEncoder::create();
  ASSERT_TRUE(encoder.ok());
  EXPECT_EQ(encoder.value().capacity(), JpegEncoder::kInitialCapacity);
  std::vector<std::uint8_t> noise(std::size_t{640} * 480 * 4);
  std::uint32_t seed = 1;
  for (auto& b : noise) b = static_cast<std::uint8_t>((seed = seed * 1103515245 + 12345) >> 16);
  auto out = encoder.value().encode(noise, 640, 480, 95);
  ASSERT_TRUE(out.ok()) << out.error().chain_text();
  EXPECT_GT(encoder.value().capacity(), JpegEncoder::kInitialCapacity);
  ASSERT_GE(out.value().size(), 2U);
  EXPECT_EQ(out.value()[0], 0xff);
  EXPECT_EQ(out.value()[1], 0xd8);
  EXPECT_FALSE(encoder.value().encode({}, 0, 0, 80).ok());
}

TEST(MediaBase64, ExactLengthWithPadding) {
  struct Case {
    std::vector<std::uint8_t> bytes;
    std::string text;
  };
  const Case cases[] = {{{}, ""},
                        {{0x66}, "Zg=="},
                        {{0x66, 0x6f}, "Zm8="},
                        {{0x66, 0x6f, 0x6f}, "Zm9v"},
                        {{0xff, 0xfe, 0xfd, 0x00}, "//79AA=="}};
  for (const auto& c : cases) {
    const std::string text = base64_encode(c.bytes);
    EXPECT_EQ(text, c.text);
    EXPECT_EQ(text.size(), 4 * ((c.bytes.size() + 2) / 3));
  }
}

}  // namespace
}  // namespace vimo
