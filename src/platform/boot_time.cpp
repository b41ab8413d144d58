#include "src/platform/boot_time.h"

#include "src/platform/frameworks/sysctl.h"

namespace vimo::platform {

std::optional<std::chrono::system_clock::time_point> boot_time() {
  auto boot = frameworks::sysctl_boot_time();
  if (!boot.ok()) return std::nullopt;
  using std::chrono::system_clock;
  const auto since_epoch = std::chrono::seconds(boot->seconds) + std::chrono::microseconds(boot->microseconds);
  return system_clock::time_point(std::chrono::duration_cast<system_clock::duration>(since_epoch));
}

}  // namespace vimo::platform
