// The rules every remote-desktop pipeline shares: the default bitrate of a codec kind at a size,
// the encode size derived from the capture size and the viewer's target, and the blocking grab of
// the newest captured frame.
#pragma once

#include <cstdint>
#include <optional>

#include <boost/asio/any_io_executor.hpp>

#include "shared/records/remote_desktop.h"
#include "src/platform/macos/capture.h"

namespace vimo {

struct EncodeSize {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  friend bool operator==(const EncodeSize&, const EncodeSize&) = default;
};

// The starting bitrate in kbit/s; sizes of 1920 × 1080 pixels or more count as large.
std::uint32_t default_bitrate_kbps(VideoCodec codec, std::uint32_t width, std::uint32_t height);

// The capture size scaled down (never up, aspect kept) to fit the target; a 0 in the capture
// size gives the target, a 0 in the target the capture size. Each dimension is then made even and
// at least 2.
EncodeSize encode_size(std::uint32_t capture_width, std::uint32_t capture_height, std::uint32_t target_width,
                       std::uint32_t target_height);

// The capture's next frame, waited for on the calling thread while `next_frame` runs on the
// runtime through `handle`: the newest frame, or none when none came within the capture's frame
// wait. For the pipelines' blocking threads; never call it on a runtime worker thread.
std::optional<platform::CapturedFrame> next_frame_blocking(const boost::asio::any_io_executor& handle,
                                                           platform::ScreenCapture& capture);

}  // namespace vimo
