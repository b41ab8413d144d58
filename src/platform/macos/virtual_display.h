// The headless virtual display that makes screen capture possible on a Mac with no active
// display (lid closed, no monitor attached).
#pragma once

#include <cstdint>
#include <memory>
#include <optional>

#include "src/platform/frameworks/virtual_display.h"

namespace vimo::platform {

// A virtual display of this process, one owner. Releasing the handle removes the display (and
// logs the removal).
class VirtualDisplay {
 public:
  VirtualDisplay(std::unique_ptr<frameworks::CgVirtualDisplay> display,
                 std::shared_ptr<frameworks::DispatchQueue> queue, std::uint32_t display_id);
  VirtualDisplay(VirtualDisplay&& other) noexcept;
  VirtualDisplay& operator=(VirtualDisplay&& other) noexcept;
  VirtualDisplay(const VirtualDisplay&) = delete;
  VirtualDisplay& operator=(const VirtualDisplay&) = delete;
  ~VirtualDisplay();

  std::uint32_t display_id() const { return display_id_; }

 private:
  void release();

  std::unique_ptr<frameworks::CgVirtualDisplay> display_;
  std::shared_ptr<frameworks::DispatchQueue> queue_;
  std::uint32_t display_id_ = 0;
};

// Makes a 1920 × 1080 virtual display when the Mac has no active display; none when a display is
// active (or counting fails) and when the display cannot be made (both logged).
std::optional<VirtualDisplay> create_headless_virtual_display();

}  // namespace vimo::platform
