#include "src/platform/frameworks/frame_pattern.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <string>
#include <string_view>

namespace vimo::frameworks {
namespace {

// 5 × 7 glyphs, one byte per row (bit 4 is the leftmost pixel), for digits and capitals; other
// characters draw as blanks.
struct Glyph {
  char c;
  std::array<std::uint8_t, 7> rows;
};
constexpr Glyph kGlyphs[] = {
    {'0', {0x0E, 0x11, 0x13, 0x15, 0x19, 0x11, 0x0E}}, {'1', {0x04, 0x0C, 0x04, 0x04, 0x04, 0x04, 0x0E}},
    {'2', {0x0E, 0x11, 0x01, 0x02, 0x04, 0x08, 0x1F}}, {'3', {0x1F, 0x02, 0x04, 0x02, 0x01, 0x11, 0x0E}},
    {'4', {0x02, 0x06, 0x0A, 0x12, 0x1F, 0x02, 0x02}}, {'5', {0x1F, 0x10, 0x1E, 0x01, 0x01, 0x11, 0x0E}},
    {'6', {0x06, 0x08, 0x10, 0x1E, 0x11, 0x11, 0x0E}}, {'7', {0x1F, 0x01, 0x02, 0x04, 0x08, 0x08, 0x08}},
    {'8', {0x0E, 0x11, 0x11, 0x0E, 0x11, 0x11, 0x0E}}, {'9', {0x0E, 0x11, 0x11, 0x0F, 0x01, 0x02, 0x0C}},
    {'A', {0x0E, 0x11, 0x11, 0x1F, 0x11, 0x11, 0x11}}, {'B', {0x1E, 0x11, 0x11, 0x1E, 0x11, 0x11, 0x1E}},
    {'C', {0x0E, 0x11, 0x10, 0x10, 0x10, 0x11, 0x0E}}, {'D', {0x1C, 0x12, 0x11, 0x11, 0x11, 0x12, 0x1C}},
    {'E', {0x1F, 0x10, 0x10, 0x1E, 0x10, 0x10, 0x1F}}, {'F', {0x1F, 0x10, 0x10, 0x1E, 0x10, 0x10, 0x10}},
    {'G', {0x0E, 0x11, 0x10, 0x17, 0x11, 0x11, 0x0F}}, {'H', {0x11, 0x11, 0x11, 0x1F, 0x11, 0x11, 0x11}},
    {'I', {0x0E, 0x04, 0x04, 0x04, 0x04, 0x04, 0x0E}}, {'J', {0x07, 0x02, 0x02, 0x02, 0x02, 0x12, 0x0C}},
    {'K', {0x11, 0x12, 0x14, 0x18, 0x14, 0x12, 0x11}}, {'L', {0x10, 0x10, 0x10, 0x10, 0x10, 0x10, 0x1F}},
    {'M', {0x11, 0x1B, 0x15, 0x15, 0x11, 0x11, 0x11}}, {'N', {0x11, 0x11, 0x19, 0x15, 0x13, 0x11, 0x11}},
    {'O', {0x0E, 0x11, 0x11, 0x11, 0x11, 0x11, 0x0E}}, {'P', {0x1E, 0x11, 0x11, 0x1E, 0x10, 0x10, 0x10}},
    {'Q', {0x0E, 0x11, 0x11, 0x11, 0x15, 0x12, 0x0D}}, {'R', {0x1E, 0x11, 0x11, 0x1E, 0x14, 0x12, 0x11}},
    {'S', {0x0F, 0x10, 0x10, 0x0E, 0x01, 0x01, 0x1E}}, {'T', {0x1F, 0x04, 0x04, 0x04, 0x04, 0x04, 0x04}},
    {'U', {0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x0E}}, {'V', {0x11, 0x11, 0x11, 0x11, 0x11, 0x0A, 0x04}},
    {'W', {0x11, 0x11, 0x11, 0x15, 0x15, 0x15, 0x0A}}, {'X', {0x11, 0x11, 0x0A, 0x04, 0x0A, 0x11, 0x11}},
    {'Y', {0x11, 0x11, 0x11, 0x0A, 0x04, 0x04, 0x04}}, {'Z', {0x1F, 0x01, 0x02, 0x04, 0x08, 0x10, 0x1F}},
    {'.', {0x00, 0x00, 0x00, 0x00, 0x00, 0x0C, 0x0C}}, {':', {0x00, 0x0C, 0x0C, 0x00, 0x0C, 0x0C, 0x00}},
    {'-', {0x00, 0x00, 0x00, 0x1F, 0x00, 0x00, 0x00}}, {'/', {0x00, 0x01, 0x02, 0x04, 0x08, 0x10, 0x00}},
};

const std::array<std::uint8_t, 7>* glyph(char c) {
  if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  for (const auto& g : kGlyphs) {
    if (g.c == c) return &g.rows;
  }
  return nullptr;
}

constexpr std::string_view kLines[] = {
    "LAST LOGIN: WED DEC 16 08:00:00 ON CONSOLE",
    "BUILD 2048 OF 4096 TARGETS - 50 PERCENT",
    "COMPILING REMOTE DESKTOP PIPELINE",
    "FETCHED 12 OBJECTS FROM ORIGIN/MAIN",
    "TEST SUITE PASSED IN 31.4 SECONDS",
    "SYNCING /USERS/SHARED/DOCUMENTS",
    "DOWNLOADED 734 MB OF 1.2 GB",
    "READY.",
};

constexpr std::uint32_t kGlyphScale = 2;                 // each font pixel is 2 × 2 screen pixels
constexpr std::uint32_t kCharWidth = 6 * kGlyphScale;    // 5 columns and a gap
constexpr std::uint32_t kLineHeight = 10 * kGlyphScale;  // 7 rows and a gap

struct Canvas {
  std::uint8_t* bgra;
  std::size_t stride;
  std::uint32_t width;
  std::uint32_t height;

  void fill(std::int64_t x0, std::int64_t y0, std::int64_t w, std::int64_t h, std::uint8_t b, std::uint8_t g,
            std::uint8_t r) const {
    std::int64_t x1 = std::min<std::int64_t>(x0 + w, width);
    std::int64_t y1 = std::min<std::int64_t>(y0 + h, height);
    x0 = std::max<std::int64_t>(x0, 0);
    y0 = std::max<std::int64_t>(y0, 0);
    for (std::int64_t y = y0; y < y1; ++y) {
      std::uint8_t* p = bgra + static_cast<std::size_t>(y) * stride + static_cast<std::size_t>(x0) * 4;
      for (std::int64_t x = x0; x < x1; ++x, p += 4) {
        p[0] = b;
        p[1] = g;
        p[2] = r;
        p[3] = 255;
      }
    }
  }

  void text(std::int64_t x, std::int64_t y, std::string_view s, std::uint8_t level) const {
    for (char c : s) {
      if (const auto* rows = glyph(c)) {
        for (std::uint32_t gy = 0; gy < 7; ++gy) {
          for (std::uint32_t gx = 0; gx < 5; ++gx) {
            if (((*rows)[gy] >> (4 - gx)) & 1U) {
              fill(x + gx * kGlyphScale, y + gy * kGlyphScale, kGlyphScale, kGlyphScale, level, level, level);
            }
          }
        }
      }
      x += kCharWidth;
    }
  }
};

void gradient(const Canvas& c, std::uint32_t display_id, std::uint32_t frame) {
  // Drifts by one level every four frames, so consecutive frames differ a little everywhere.
  const std::uint32_t drift = frame / 4;
  const std::uint32_t tint = (display_id * 53U) & 0x7FU;
  for (std::uint32_t y = 0; y < c.height; ++y) {
    std::uint8_t* p = c.bgra + static_cast<std::size_t>(y) * c.stride;
    const auto g = static_cast<std::uint8_t>((y * 255U) / std::max(c.height, 1U));
    for (std::uint32_t x = 0; x < c.width; ++x, p += 4) {
      p[0] = static_cast<std::uint8_t>(((x * 255U) / std::max(c.width, 1U) + drift) & 0xFFU);
      p[1] = g;
      p[2] = static_cast<std::uint8_t>(tint + ((x + y) >> 4));
      p[3] = 255;
    }
  }
}

void window(const Canvas& c, std::uint32_t frame) {
  const std::int64_t w = std::max<std::int64_t>(c.width / 3, 64);
  const std::int64_t h = std::max<std::int64_t>(c.height / 3, 48);
  const std::int64_t span_x = std::max<std::int64_t>(c.width - w, 1);
  const std::int64_t span_y = std::max<std::int64_t>(c.height - h, 1);
  // Bounces across the screen, 4 pixels per frame sideways and 2 down.
  auto bounce = [](std::int64_t pos, std::int64_t span) {
    std::int64_t m = pos % (2 * span);
    return m < span ? m : 2 * span - m;
  };
  const std::int64_t x = bounce(static_cast<std::int64_t>(frame) * 4, span_x);
  const std::int64_t y = bounce(static_cast<std::int64_t>(frame) * 2, span_y);
  c.fill(x, y, w, h, 236, 236, 236);
  c.fill(x, y, w, 24, 90, 90, 90);
  c.fill(x + 8, y + 7, 10, 10, 80, 90, 240);
  c.fill(x + 24, y + 7, 10, 10, 60, 200, 250);
  c.fill(x + 40, y + 7, 10, 10, 90, 200, 80);
  c.text(x + 12, y + 36, "VIMO DOCUMENT", 30);
  c.text(x + 12, y + 36 + kLineHeight, "FRAME " + std::to_string(frame), 30);
}

void scrolling_text(const Canvas& c, std::uint32_t frame) {
  // A terminal-like column on the left: lines move up one pixel per frame.
  const std::uint32_t scroll = frame;
  const std::uint32_t first = scroll / kLineHeight;
  const std::int64_t offset = scroll % kLineHeight;
  const std::uint32_t top = 8 * kStampBlock;  // below the stamp strip of wide pictures
  if (c.height <= top) return;
  const std::uint32_t visible = (c.height - top) / kLineHeight + 1;
  for (std::uint32_t i = 0; i < visible; ++i) {
    std::string_view line = kLines[(first + i) % std::size(kLines)];
    std::int64_t y = top + static_cast<std::int64_t>(i) * kLineHeight - offset;
    if (y < static_cast<std::int64_t>(top)) continue;
    c.text(16, y, line, 250);
  }
}

std::array<bool, kStampBits> stamp_bits(const FrameStamp& s) {
  std::array<std::uint8_t, 12> payload{};
  for (int i = 0; i < 4; ++i) payload[i] = static_cast<std::uint8_t>(s.frame >> (24 - 8 * i));
  for (int i = 0; i < 8; ++i) payload[4 + i] = static_cast<std::uint8_t>(s.produced_us >> (56 - 8 * i));
  std::uint8_t check = 0;
  for (auto b : payload) check ^= b;
  std::array<bool, kStampBits> bits{};
  bits[0] = true;
  bits[1] = false;
  bits[2] = true;
  bits[3] = false;
  std::size_t n = 4;
  for (auto b : payload) {
    for (int k = 7; k >= 0; --k) bits[n++] = ((b >> k) & 1U) != 0;
  }
  for (int k = 7; k >= 0; --k) bits[n++] = ((check >> k) & 1U) != 0;
  return bits;
}

}  // namespace

std::uint32_t stamp_columns(std::uint32_t width) { return width / kStampBlock; }

std::uint32_t stamp_rows(std::uint32_t width) {
  const std::uint32_t cols = stamp_columns(width);
  return cols == 0 ? 0 : (kStampBits + cols - 1) / cols;
}

void draw_stamp(const FrameStamp& stamp, std::uint32_t width, std::uint32_t height, std::size_t stride,
                std::uint8_t* bgra) {
  const std::uint32_t cols = stamp_columns(width);
  if (cols == 0 || stamp_rows(width) * kStampBlock > height) return;
  Canvas c{bgra, stride, width, height};
  auto bits = stamp_bits(stamp);
  for (std::uint32_t i = 0; i < kStampBits; ++i) {
    const std::uint8_t level = bits[i] ? 255 : 0;
    c.fill(static_cast<std::int64_t>(i % cols) * kStampBlock, static_cast<std::int64_t>(i / cols) * kStampBlock,
           kStampBlock, kStampBlock, level, level, level);
  }
}

void render_frame(FramePicture picture, std::uint32_t display_id, std::uint32_t frame, std::uint64_t produced_us,
                  std::uint32_t width, std::uint32_t height, std::size_t stride, std::uint8_t* bgra) {
  Canvas c{bgra, stride, width, height};
  if (picture == FramePicture::Black) {
    c.fill(0, 0, width, height, 0, 0, 0);
    return;
  }
  const std::uint32_t shown = picture == FramePicture::Still ? 0 : frame;
  gradient(c, display_id, shown);
  scrolling_text(c, shown);
  window(c, shown);
  if (picture == FramePicture::Desktop) draw_stamp(FrameStamp{frame, produced_us}, width, height, stride, bgra);
}

std::optional<FrameStamp> read_stamp(const std::uint8_t* pixels, std::uint32_t width, std::uint32_t height,
                                     std::size_t stride, std::uint32_t bytes_per_pixel, std::uint32_t source_width) {
  if (source_width == 0) source_width = width;
  const std::uint32_t cols = stamp_columns(source_width);
  if (cols == 0 || bytes_per_pixel == 0 || width == 0) return std::nullopt;
  const double scale = static_cast<double>(width) / source_width;
  const double block = kStampBlock * scale;
  if (stamp_rows(source_width) * block > height + 0.5) return std::nullopt;
  auto level_at = [&](std::uint32_t x, std::uint32_t y) {
    const std::uint8_t* p =
        pixels + static_cast<std::size_t>(y) * stride + static_cast<std::size_t>(x) * bytes_per_pixel;
    if (bytes_per_pixel < 3) return static_cast<unsigned>(p[0]);
    return (static_cast<unsigned>(p[0]) + p[1] + p[2]) / 3U;
  };
  std::array<bool, kStampBits> bits{};
  for (std::uint32_t i = 0; i < kStampBits; ++i) {
    // The block's inner half, away from edges that coding blurs.
    const double bx = (i % cols) * block;
    const double by = (i / cols) * block;
    const auto x0 = static_cast<std::uint32_t>(bx + block / 4);
    const auto y0 = static_cast<std::uint32_t>(by + block / 4);
    const auto x1 = std::min(width, std::max(x0 + 1, static_cast<std::uint32_t>(bx + 3 * block / 4)));
    const auto y1 = std::min(height, std::max(y0 + 1, static_cast<std::uint32_t>(by + 3 * block / 4)));
    unsigned long sum = 0;
    unsigned long n = 0;
    for (std::uint32_t y = y0; y < y1; ++y) {
      for (std::uint32_t x = x0; x < x1; ++x) {
        sum += level_at(x, y);
        ++n;
      }
    }
    bits[i] = n > 0 && sum / n >= 128;
  }
  if (!bits[0] || bits[1] || !bits[2] || bits[3]) return std::nullopt;
  std::array<std::uint8_t, 13> bytes{};
  for (std::size_t b = 0; b < bytes.size(); ++b) {
    for (std::size_t k = 0; k < 8; ++k)
      bytes[b] = static_cast<std::uint8_t>((bytes[b] << 1) | (bits[4 + b * 8 + k] ? 1 : 0));
  }
  std::uint8_t check = 0;
  for (std::size_t b = 0; b < 12; ++b) check ^= bytes[b];
  if (check != bytes[12]) return std::nullopt;
  FrameStamp s;
  for (int i = 0; i < 4; ++i) s.frame = (s.frame << 8) | bytes[i];
  for (int i = 0; i < 8; ++i) s.produced_us = (s.produced_us << 8) | bytes[4 + i];
  return s;
}

}  // namespace vimo::frameworks
