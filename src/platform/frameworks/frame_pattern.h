// The pictures this host's screen-capture stand-in delivers, and the stamp strip that lets a
// receiver of the encoded video tell which frame it got and when it was produced.
//
// A desktop picture is deterministic per (display, frame number) apart from its stamp: a
// gradient that drifts slowly, a window that moves across it, lines of bitmap-font text that
// scroll, and the stamp strip in the top-left corner.
//
// The stamp strip: square blocks of kStampBlock × kStampBlock pixels, laid out row by row from
// the picture's top-left corner, as many per row as fit in the picture's width. Each block is
// white (a 1 bit) or black (a 0 bit). In order: the marker bits 1, 0, 1, 0; the frame number
// (32 bits, most significant first); the production time in microseconds since the Unix epoch
// (64 bits, most significant first); a check byte (8 bits, the XOR of the 12 payload bytes).
// Blocks of 16 pixels survive 4:2:0 subsampling and lossy coding: a decoder reads the mean of each
// block's inner 8 × 8 pixels against the mid level.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>

namespace vimo::frameworks {

inline constexpr std::uint32_t kStampBlock = 16;
inline constexpr std::uint32_t kStampBits = 4 + 32 + 64 + 8;

struct FrameStamp {
  std::uint32_t frame = 0;
  std::uint64_t produced_us = 0;
  friend bool operator==(const FrameStamp&, const FrameStamp&) = default;
};

// Blocks per strip row for a picture this wide (0 when not even one fits).
std::uint32_t stamp_columns(std::uint32_t width);
// Rows of blocks the strip needs (0 when it does not fit).
std::uint32_t stamp_rows(std::uint32_t width);

// The kinds of picture.
enum class FramePicture : std::uint8_t {
  Desktop,  // gradient, moving window, scrolling text, stamp strip
  Black,    // every pixel black, opaque
  Still,    // the desktop of frame 0 without the strip: every frame the same
};

// Draws one picture into 32-bit BGRA pixels (`stride` bytes per row, at least width × 4). The
// bytes past width × 4 in each row are left as they are.
void render_frame(FramePicture picture, std::uint32_t display_id, std::uint32_t frame, std::uint64_t produced_us,
                  std::uint32_t width, std::uint32_t height, std::size_t stride, std::uint8_t* bgra);

// Draws only the stamp strip (over what is there).
void draw_stamp(const FrameStamp& stamp, std::uint32_t width, std::uint32_t height, std::size_t stride,
                std::uint8_t* bgra);

// Reads the strip from a picture of `width` × `height` samples of `bytes_per_pixel` bytes each
// (1 for a luma plane, 4 for RGBA or BGRA, whose first three bytes are averaged), `stride` bytes
// per row. `source_width` is the width the picture had when it was stamped, for a picture that
// was scaled since (0: not scaled). None when the marker or the check byte does not match.
std::optional<FrameStamp> read_stamp(const std::uint8_t* pixels, std::uint32_t width, std::uint32_t height,
                                     std::size_t stride, std::uint32_t bytes_per_pixel, std::uint32_t source_width = 0);

}  // namespace vimo::frameworks
