// The CoreGraphics virtual-display classes (CGVirtualDisplayDescriptor, CGVirtualDisplay,
// CGVirtualDisplayMode, CGVirtualDisplaySettings), which the SDK does not document and which a
// system may lack, so they are looked up by name at run time; and the dispatch queue a virtual
// display is given.
//
// This host's stand-in: the classes exist unless `faults.missing_class` in displays.json names
// one; `applySettings:` answers `faults.apply_settings` (true when absent) and, when true, adds an
// active, shareable display of the first mode's size to the simulated Mac (displays.h) until the
// display object is released; `faults.queue` "fail" makes the queue creation fail.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace vimo::frameworks {

// objc_getClass(name) != nil.
bool objc_class_exists(std::string_view name);

// dispatch_queue_create(label, NULL); null when it fails.
struct DispatchQueue {
  std::string label;
};
std::shared_ptr<DispatchQueue> dispatch_queue_create(std::string label);

// CGVirtualDisplayDescriptor.
struct VirtualDisplayDescriptor {
  std::string name;
  std::uint32_t max_pixels_wide = 0;
  std::uint32_t max_pixels_high = 0;
  double width_mm = 0;
  double height_mm = 0;
  std::uint32_t product_id = 0;
  std::uint32_t vendor_id = 0;
  std::uint32_t serial_num = 0;
  std::shared_ptr<DispatchQueue> queue;
};

// CGVirtualDisplayMode (initWithWidth:height:refreshRate:).
struct VirtualDisplayMode {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  double refresh_rate = 0;
};

// CGVirtualDisplaySettings.
struct VirtualDisplaySettings {
  std::vector<VirtualDisplayMode> modes;
  bool hidpi = false;
};

// CGVirtualDisplay: the display exists from a successful apply_settings until the object is
// released.
class CgVirtualDisplay {
 public:
  // initWithDescriptor:; null when the platform answers nil.
  static std::unique_ptr<CgVirtualDisplay> create(const VirtualDisplayDescriptor& descriptor);
  virtual ~CgVirtualDisplay() = default;
  // applySettings:
  virtual bool apply_settings(const VirtualDisplaySettings& settings) = 0;
  // displayID
  virtual std::uint32_t display_id() const = 0;
};

}  // namespace vimo::frameworks
