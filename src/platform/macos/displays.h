// The geometry and description of the Mac's displays.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <vector>

#include "shared/records/remote_desktop.h"
#include "src/platform/frameworks/screen_capture.h"
#include "src/platform/macos/shareable_content.h"
#include "src/platform/macos_version.h"

namespace vimo::platform {

// A display's rectangle in the global display space, in points: CGDisplayBounds rounded to the
// nearest integer, halves away from zero, saturating at the i32 range.
struct DisplayRect {
  std::int32_t x = 0;
  std::int32_t y = 0;
  std::int32_t width = 0;   // at least 1
  std::int32_t height = 0;  // at least 1
  friend bool operator==(const DisplayRect&, const DisplayRect&) = default;
};

// The rounding DisplayRect uses.
std::int32_t round_half_away_saturating(double v);
// The truncation DisplayInfo uses: toward zero, saturating.
std::int32_t truncate_saturating(double v);

// None when the rounded width or height is below 1.
std::optional<DisplayRect> display_rect(std::uint32_t display_id);
std::optional<DisplayRect> main_display_rect();

// The record of one shareable display: its id, "Display {id}", the size ScreenCaptureKit reports,
// the CGDisplayBounds origin truncated, and whether it is CGMainDisplayID.
DisplayInfo display_info(const frameworks::sck::Display& display, std::uint32_t display_id);

// display_info of every display of the content, in its order.
std::vector<DisplayInfo> shareable_display_infos(const frameworks::sck::ShareableContent& content);

// How many displays ScreenCaptureKit offers: 0 on a macOS before 12.3 (or of unknown version) and
// when the request fails. Blocks while `sw_vers` runs and for up to `wait`.
std::size_t shareable_display_count(const std::filesystem::path& sw_vers = kSwVersPath,
                                    std::chrono::milliseconds wait = kScreenCaptureKitWait);

}  // namespace vimo::platform
