// This host's stand-in for the virtual-display classes: a display of the simulated Mac that lives
// as long as its object.
#include <optional>

#include "src/platform/frameworks/displays_standin.h"
#include "src/platform/frameworks/virtual_display.h"

namespace vimo::frameworks {
namespace {

class StandinVirtualDisplay final : public CgVirtualDisplay {
 public:
  explicit StandinVirtualDisplay(VirtualDisplayDescriptor descriptor) : descriptor_(std::move(descriptor)) {}
  ~StandinVirtualDisplay() override {
    if (id_) standin::remove_virtual_display(*id_);
  }

  bool apply_settings(const VirtualDisplaySettings& settings) override {
    if (!standin::read_simulated_mac().faults.apply_settings || settings.modes.empty()) return false;
    if (!id_) id_ = standin::add_virtual_display(settings.modes.front().width, settings.modes.front().height);
    return true;
  }

  std::uint32_t display_id() const override { return id_.value_or(0); }

 private:
  VirtualDisplayDescriptor descriptor_;
  std::optional<std::uint32_t> id_;
};

}  // namespace

bool objc_class_exists(std::string_view name) {
  static constexpr std::string_view kKnown[] = {"CGVirtualDisplayDescriptor", "CGVirtualDisplay",
                                                "CGVirtualDisplaySettings", "CGVirtualDisplayMode"};
  bool known = false;
  for (auto k : kKnown) known = known || k == name;
  return known && standin::read_simulated_mac().faults.missing_class != name;
}

std::shared_ptr<DispatchQueue> dispatch_queue_create(std::string label) {
  if (standin::read_simulated_mac().faults.queue == "fail") return nullptr;
  return std::make_shared<DispatchQueue>(DispatchQueue{std::move(label)});
}

std::unique_ptr<CgVirtualDisplay> CgVirtualDisplay::create(const VirtualDisplayDescriptor& descriptor) {
  return std::make_unique<StandinVirtualDisplay>(descriptor);
}

}  // namespace vimo::frameworks
