#include "src/remote_desktop/black_frame.h"

#include <limits>

namespace vimo {

namespace {

constexpr std::uint64_t kTargetSamples = 4096;
constexpr std::uint64_t kMinSamples = 64;
// 54 R + 183 G + 19 B (weights close to BT.709's, adding up to 256) below 13 × 256.
constexpr std::uint32_t kDarkLuma = 13 * 256;

}  // namespace

bool is_dark_frame(std::span<const std::uint8_t> rgba, std::uint32_t width, std::uint32_t height) {
  const std::uint64_t pixels = std::uint64_t{width} * height;
  if (pixels == 0 || pixels >= (std::uint64_t{1} << 62) || rgba.size() < pixels * 4) return false;
  const std::uint64_t step = pixels / kTargetSamples > 0 ? pixels / kTargetSamples : 1;
  const std::uint64_t samples = (pixels + step - 1) / step;
  if (samples < kMinSamples) return false;
  std::uint64_t dark = 0;
  for (std::uint64_t i = 0; i < samples; ++i) {
    const std::uint8_t* p = rgba.data() + i * step * 4;
    if (54u * p[0] + 183u * p[1] + 19u * p[2] < kDarkLuma) ++dark;
  }
  return 1000 * dark >= 995 * samples;
}

BlackFrameVerdict check_black_frame(BlackFrameWatchdog& watchdog, std::span<const std::uint8_t> rgba,
                                    std::uint32_t width, std::uint32_t height) {
  if (is_dark_frame(rgba, width, height)) {
    if (watchdog.dark_streak < std::numeric_limits<std::uint32_t>::max()) ++watchdog.dark_streak;
    if (!watchdog.reported && watchdog.dark_streak >= watchdog.threshold) {
      watchdog.reported = true;
      return BlackFrameVerdict::Dark;
    }
    return BlackFrameVerdict::Nothing;
  }
  watchdog.dark_streak = 0;
  if (watchdog.reported) {
    watchdog.reported = false;
    return BlackFrameVerdict::Recovered;
  }
  return BlackFrameVerdict::Nothing;
}

}  // namespace vimo
