// The picture a relayed session sends for one captured frame: the frame scaled down to the
// largest size allowed (never up, nearest-neighbour), a 1 × 1 opaque black pixel in place of a
// frame without pixels, and the fingerprint that tells an unchanged screen from a changed one.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

namespace vimo {

// The largest size of a relayed frame.
inline constexpr std::uint32_t kRelayMaxWidth = 3840;
inline constexpr std::uint32_t kRelayMaxHeight = 2160;

struct ImageSize {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  friend bool operator==(const ImageSize&, const ImageSize&) = default;
};

// The size a frame of `width` × `height` is sent at within the targets (each raised to at least
// 1 and lowered to at most 3840 × 2160): one scale for both sides, in 32-bit floating point, never
// above 1, each side rounded half away from zero and at least 1.
ImageSize relay_scaled_size(std::uint32_t width, std::uint32_t height, std::uint32_t target_width,
                            std::uint32_t target_height);

// Tightly packed RGBA pixels and their size; `rgba` holds width × height × 4 bytes.
struct RgbaView {
  std::span<const std::uint8_t> rgba;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
};

// Makes the image to send for each frame, keeping its scaling buffer across frames.
class RelayImageScaler {
 public:
  // The frame itself when it already has the size the targets give; a scaled copy otherwise; the
  // 1 × 1 black pixel when the frame has no pixels or fewer bytes than its size says. The view
  // lives until the next call or until the frame goes.
  RgbaView image_for(std::span<const std::uint8_t> rgba, std::uint32_t width, std::uint32_t height,
                     std::uint32_t target_width, std::uint32_t target_height);

 private:
  std::vector<std::uint8_t> scaled_;
};

// FNV-1a (64-bit) over every 64th byte of the pixels, from the first.
std::uint64_t relay_fingerprint(std::span<const std::uint8_t> rgba);

// Skipping of an unchanged screen: after a sent frame, 59 frames with the same fingerprint are
// skipped and the 60th is sent.
class RepeatFilter {
 public:
  static constexpr std::uint32_t kResendEvery = 60;
  // Whether a frame of this fingerprint is to be sent; counts a skipped repeat.
  bool should_send(std::uint64_t fingerprint);
  // The frame of this fingerprint was sent.
  void sent(std::uint64_t fingerprint);

 private:
  bool has_last_ = false;
  std::uint64_t last_ = 0;
  std::uint32_t repeats_ = 0;
};

}  // namespace vimo
