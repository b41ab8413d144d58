#include "src/platform/macos/displays.h"

#include <cmath>
#include <limits>

#include <fmt/format.h>

#include "src/platform/frameworks/displays.h"

namespace vimo::platform {
namespace {

std::int32_t saturate(double v) {
  if (std::isnan(v)) return 0;
  if (v <= static_cast<double>(std::numeric_limits<std::int32_t>::min()))
    return std::numeric_limits<std::int32_t>::min();
  if (v >= static_cast<double>(std::numeric_limits<std::int32_t>::max()))
    return std::numeric_limits<std::int32_t>::max();
  return static_cast<std::int32_t>(v);
}

std::optional<DisplayRect> rect_of(const frameworks::CgRect& b) {
  DisplayRect r;
  r.width = round_half_away_saturating(b.width);
  r.height = round_half_away_saturating(b.height);
  if (r.width < 1 || r.height < 1) return std::nullopt;
  r.x = round_half_away_saturating(b.x);
  r.y = round_half_away_saturating(b.y);
  return r;
}

}  // namespace

// std::round rounds halves away from zero.
std::int32_t round_half_away_saturating(double v) { return saturate(std::round(v)); }

std::int32_t truncate_saturating(double v) { return saturate(std::trunc(v)); }

std::optional<DisplayRect> display_rect(std::uint32_t display_id) {
  return rect_of(frameworks::cg_display_bounds(display_id));
}

std::optional<DisplayRect> main_display_rect() {
  return rect_of(frameworks::cg_display_bounds(frameworks::cg_main_display_id()));
}

DisplayInfo display_info(const frameworks::sck::Display& display, std::uint32_t display_id) {
  const auto bounds = frameworks::cg_display_bounds(display_id);
  DisplayInfo info;
  info.id = display_id;
  info.name = fmt::format("Display {}", display_id);
  info.width = display.width;
  info.height = display.height;
  info.x = truncate_saturating(bounds.x);
  info.y = truncate_saturating(bounds.y);
  info.is_primary = frameworks::cg_main_display_id() == display_id;
  return info;
}

std::vector<DisplayInfo> shareable_display_infos(const frameworks::sck::ShareableContent& content) {
  std::vector<DisplayInfo> out;
  out.reserve(content.displays.size());
  for (const auto& d : content.displays) out.push_back(display_info(d, d.display_id));
  return out;
}

std::size_t shareable_display_count(const std::filesystem::path& sw_vers, std::chrono::milliseconds wait) {
  if (!supports_screen_capture(macos_product_version(sw_vers))) return 0;
  auto content = fetch_shareable_content(wait);
  return content.ok() ? (*content)->displays.size() : 0;
}

}  // namespace vimo::platform
