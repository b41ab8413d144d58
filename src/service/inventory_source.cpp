#include "src/service/inventory_source.h"

#include "src/platform/boot_time.h"

namespace vimo {

namespace {

class DefaultInventorySource final : public InventorySource {
 public:
  HardwareSnapshot build_hardware_snapshot() override { return {}; }
  SoftwareSnapshot build_software_snapshot() override { return {}; }
  std::optional<ServiceSnapshot> build_service_snapshot() override { return std::nullopt; }
  std::optional<ScheduledTaskSnapshot> build_scheduled_task_snapshot() override { return std::nullopt; }
  std::vector<OsUser> list_local_users() override { return {}; }
  Telemetry build_telemetry() override { return {}; }
  PatchScanSnapshot scan_macos_patches() override { return {}; }
  std::optional<std::chrono::system_clock::time_point> boot_time() override { return platform::boot_time(); }
  void start_resume_patch_queue(const boost::asio::any_io_executor&, std::string, AgentSender) override {}
};

}  // namespace

std::shared_ptr<InventorySource> default_inventory_source() { return std::make_shared<DefaultInventorySource>(); }

}  // namespace vimo
