// The black-frame watchdog of the capture loops: a frame is dark when at least 99.5 % of up to
// about 4096 evenly spaced sampled pixels have a luma below 13 of 255; `threshold` dark frames in a
// row make one "dark" answer, and the first frame with content after that one "recovered" answer.
#pragma once

#include <cstdint>
#include <span>

#include "src/platform/macos/frame_slot.h"

namespace vimo {

struct BlackFrameWatchdog {
  std::uint32_t dark_streak = 0;
  // Dark frames in a row that make the watchdog answer dark (45 in both pipelines: 1.5 s at 30 fps).
  std::uint32_t threshold = 45;
  // A dark answer was given and no recovered answer since.
  bool reported = false;
};

enum class BlackFrameVerdict { Nothing, Dark, Recovered };

// Whether a frame of tightly packed RGBA is dark. A frame with no pixels, with a buffer shorter than
// its size says, or with fewer than 64 samples (under 64 pixels) is never dark.
bool is_dark_frame(std::span<const std::uint8_t> rgba, std::uint32_t width, std::uint32_t height);

// Feeds one frame to the watchdog. The caller sends "capture_dark_frames" for Dark and
// "capture_frames_recovered" for Recovered, before the frame itself.
BlackFrameVerdict check_black_frame(BlackFrameWatchdog& watchdog, std::span<const std::uint8_t> rgba,
                                    std::uint32_t width, std::uint32_t height);
inline BlackFrameVerdict check_black_frame(BlackFrameWatchdog& watchdog, const platform::CapturedFrame& frame) {
  return check_black_frame(watchdog, frame.rgba, frame.width, frame.height);
}

}  // namespace vimo
