#include "src/service/inventory_source.h"

#include <time.h>

namespace vimo {

namespace {

// The boot time as the wall clock minus the time since boot.
std::optional<std::chrono::system_clock::time_point> read_boot_time() {
  timespec real{};
  timespec boot{};
  if (clock_gettime(CLOCK_REALTIME, &real) != 0 || clock_gettime(CLOCK_BOOTTIME, &boot) != 0) return std::nullopt;
  const auto since = std::chrono::seconds(real.tv_sec - boot.tv_sec);
  return std::chrono::system_clock::time_point(since);
}

class DefaultInventorySource final : public InventorySource {
 public:
  HardwareSnapshot build_hardware_snapshot() override { return {}; }
  SoftwareSnapshot build_software_snapshot() override { return {}; }
  std::optional<ServiceSnapshot> build_service_snapshot() override { return std::nullopt; }
  std::optional<ScheduledTaskSnapshot> build_scheduled_task_snapshot() override { return std::nullopt; }
  std::vector<OsUser> list_local_users() override { return {}; }
  Telemetry build_telemetry() override { return {}; }
  PatchScanSnapshot scan_macos_patches() override { return {}; }
  std::optional<std::chrono::system_clock::time_point> boot_time() override { return read_boot_time(); }
  void start_resume_patch_queue(const boost::asio::any_io_executor&, std::string, AgentSender) override {}
};

}  // namespace

std::shared_ptr<InventorySource> default_inventory_source() { return std::make_shared<DefaultInventorySource>(); }

}  // namespace vimo
