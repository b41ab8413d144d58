#include "src/remote_desktop/codec.h"

#include <algorithm>
#include <cmath>

#include "src/base/block_on.h"

namespace vimo {
namespace {

constexpr std::uint32_t kLargePixels = 1920U * 1080U;

std::uint32_t even_at_least_two(std::uint32_t value) { return std::max<std::uint32_t>(value, 2) & ~1U; }

}  // namespace

std::uint32_t default_bitrate_kbps(VideoCodec codec, std::uint32_t width, std::uint32_t height) {
  const bool large = width * height >= kLargePixels;
  switch (codec) {
    case VideoCodec::H264Software:
      return large ? 4000 : 2000;
    case VideoCodec::H264Hardware:
      return large ? 2500 : 1500;
    case VideoCodec::H265Hardware:
      return large ? 1500 : 1000;
    case VideoCodec::Vp9:
      return 2500;
    case VideoCodec::Av1:
      return 1200;
  }
  return 2000;
}

EncodeSize encode_size(std::uint32_t capture_width, std::uint32_t capture_height, std::uint32_t target_width,
                       std::uint32_t target_height) {
  EncodeSize size;
  if (capture_width == 0 || capture_height == 0) {
    size = {target_width, target_height};
  } else if (target_width == 0 || target_height == 0) {
    size = {capture_width, capture_height};
  } else {
    const double scale = std::min(
        {static_cast<double>(target_width) / capture_width, static_cast<double>(target_height) / capture_height, 1.0});
    size = {static_cast<std::uint32_t>(std::floor(capture_width * scale)),
            static_cast<std::uint32_t>(std::floor(capture_height * scale))};
  }
  return {even_at_least_two(size.width), even_at_least_two(size.height)};
}

std::optional<platform::CapturedFrame> next_frame_blocking(const boost::asio::any_io_executor& handle,
                                                           platform::ScreenCapture& capture) {
  Task<std::optional<platform::CapturedFrame>> next = capture.next_frame();
  return block_on(handle, std::move(next));
}

}  // namespace vimo
