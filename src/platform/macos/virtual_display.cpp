#include "src/platform/macos/virtual_display.h"

#include <string_view>
#include <utility>

#include "src/logging/logging.h"
#include "src/platform/frameworks/displays.h"

namespace vimo::platform {
namespace {

constexpr std::string_view kLogTarget = "vimo_agent::platform::macos_virtual_display";

constexpr const char* kClassNames[] = {"CGVirtualDisplayDescriptor", "CGVirtualDisplay", "CGVirtualDisplaySettings",
                                       "CGVirtualDisplayMode"};

std::nullopt_t creation_failed() {
  VIMO_WARN(kLogTarget,
            "could not create CGVirtualDisplay; remote desktop will report no display. Attach an external monitor or "
            "a headless HDMI dummy plug as a fallback.");
  return std::nullopt;
}

}  // namespace

VirtualDisplay::VirtualDisplay(std::unique_ptr<frameworks::CgVirtualDisplay> display,
                               std::shared_ptr<frameworks::DispatchQueue> queue, std::uint32_t display_id)
    : display_(std::move(display)), queue_(std::move(queue)), display_id_(display_id) {}

VirtualDisplay::VirtualDisplay(VirtualDisplay&& other) noexcept
    : display_(std::move(other.display_)), queue_(std::move(other.queue_)), display_id_(other.display_id_) {}

VirtualDisplay& VirtualDisplay::operator=(VirtualDisplay&& other) noexcept {
  if (this != &other) {
    release();
    display_ = std::move(other.display_);
    queue_ = std::move(other.queue_);
    display_id_ = other.display_id_;
  }
  return *this;
}

VirtualDisplay::~VirtualDisplay() { release(); }

void VirtualDisplay::release() {
  if (!display_) return;
  VIMO_INFO(kLogTarget, "removing headless virtual display (session ended)", log::dbg("display_id", display_id_));
  // The system removes the display when its object goes.
  display_.reset();
  queue_.reset();
}

std::optional<VirtualDisplay> create_headless_virtual_display() {
  std::uint32_t active = 0;
  if (auto err = frameworks::cg_get_active_display_count(active); err != 0) {
    VIMO_WARN(kLogTarget, "CGGetActiveDisplayList failed; assuming displays present", log::dbg("cg_error", err));
    active = 1;
  }
  if (active != 0) {
    VIMO_DEBUG(kLogTarget, "active display present; not creating a virtual display", log::dbg("active", active));
    return std::nullopt;
  }
  VIMO_INFO(kLogTarget, "no active displays (lid closed?); creating headless virtual display for session");
  for (const char* name : kClassNames) {
    if (!frameworks::objc_class_exists(name)) return creation_failed();
  }
  frameworks::VirtualDisplayDescriptor descriptor;
  descriptor.name = "Vimo Virtual Display";
  descriptor.max_pixels_wide = 1920;
  descriptor.max_pixels_high = 1080;
  descriptor.width_mm = 487.68;
  descriptor.height_mm = 274.32;
  descriptor.product_id = 0x1234;
  descriptor.vendor_id = 0x3456;
  descriptor.serial_num = 1;
  auto queue = frameworks::dispatch_queue_create("com.vimo.virtualdisplay");
  if (!queue) return creation_failed();
  descriptor.queue = queue;
  auto display = frameworks::CgVirtualDisplay::create(descriptor);
  if (!display) return creation_failed();
  frameworks::VirtualDisplaySettings settings;
  settings.modes.push_back(frameworks::VirtualDisplayMode{1920, 1080, 60.0});
  settings.hidpi = false;
  if (!display->apply_settings(settings)) {
    VIMO_WARN(kLogTarget, "CGVirtualDisplay applySettings returned false");
    display.reset();
    queue.reset();
    return creation_failed();
  }
  const std::uint32_t id = display->display_id();
  VIMO_INFO(kLogTarget, "headless virtual display created", log::dbg("display_id", id));
  return VirtualDisplay(std::move(display), std::move(queue), id);
}

}  // namespace vimo::platform
