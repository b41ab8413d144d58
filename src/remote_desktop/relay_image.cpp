#include "src/remote_desktop/relay_image.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace vimo {

namespace {

constexpr std::uint8_t kBlackPixel[4] = {0, 0, 0, 255};

std::uint32_t scaled_side(float scale, std::uint32_t side) {
  // std::round rounds halves away from zero.
  const float scaled = std::round(scale * static_cast<float>(side));
  return std::max<std::uint32_t>(1, static_cast<std::uint32_t>(scaled));
}

}  // namespace

ImageSize relay_scaled_size(std::uint32_t width, std::uint32_t height, std::uint32_t target_width,
                            std::uint32_t target_height) {
  const std::uint32_t max_w = std::clamp<std::uint32_t>(target_width, 1, kRelayMaxWidth);
  const std::uint32_t max_h = std::clamp<std::uint32_t>(target_height, 1, kRelayMaxHeight);
  const float scale = std::min({static_cast<float>(max_w) / static_cast<float>(width),
                                static_cast<float>(max_h) / static_cast<float>(height), 1.0F});
  return ImageSize{scaled_side(scale, width), scaled_side(scale, height)};
}

RgbaView RelayImageScaler::image_for(std::span<const std::uint8_t> rgba, std::uint32_t width, std::uint32_t height,
                                     std::uint32_t target_width, std::uint32_t target_height) {
  const std::uint64_t needed = std::uint64_t{width} * height * 4;
  if (width == 0 || height == 0 || rgba.size() < needed) {
    return RgbaView{std::span<const std::uint8_t>(kBlackPixel), 1, 1};
  }
  const ImageSize size = relay_scaled_size(width, height, target_width, target_height);
  if (size.width == width && size.height == height) return RgbaView{rgba.first(needed), width, height};

  scaled_.resize(std::size_t{size.width} * size.height * 4);
  std::uint8_t* out = scaled_.data();
  for (std::uint32_t y = 0; y < size.height; ++y) {
    const std::uint64_t sy = std::uint64_t{y} * height / size.height;
    const std::uint8_t* row = rgba.data() + sy * width * 4;
    for (std::uint32_t x = 0; x < size.width; ++x) {
      const std::uint64_t sx = std::uint64_t{x} * width / size.width;
      std::memcpy(out, row + sx * 4, 4);
      out += 4;
    }
  }
  return RgbaView{scaled_, size.width, size.height};
}

std::uint64_t relay_fingerprint(std::span<const std::uint8_t> rgba) {
  std::uint64_t hash = 0xcbf29ce484222325ULL;
  for (std::size_t i = 0; i < rgba.size(); i += 64) {
    hash ^= rgba[i];
    hash *= 0x100000001b3ULL;
  }
  return hash;
}

bool RepeatFilter::should_send(std::uint64_t fingerprint) {
  if (!has_last_ || last_ != fingerprint) return true;
  ++repeats_;
  return repeats_ >= kResendEvery;
}

void RepeatFilter::sent(std::uint64_t fingerprint) {
  has_last_ = true;
  last_ = fingerprint;
  repeats_ = 0;
}

}  // namespace vimo
