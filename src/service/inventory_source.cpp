#include "src/service/inventory_source.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "src/admin/patch_queue.h"
#include "src/admin/patch_scan.h"
#include "src/inventory/collectors.h"
#include "src/platform/boot_time.h"

namespace vimo {

Task<PatchScanSnapshot> InventorySource::scan_patches(boost::asio::thread_pool& pool) {
  auto scan = [this] { return scan_macos_patches(); };
  co_return co_await spawn_blocking(pool, scan);
}

namespace {

Task<void> resume_service_patch_queue(std::string device_id, AgentSender sender) {
  std::shared_ptr<PatchQueue> queue = service_patch_queue();
  co_await queue->resume(std::move(device_id), std::move(sender));
}

class DefaultInventorySource final : public InventorySource {
 public:
  HardwareSnapshot build_hardware_snapshot() override { return inventory::build_hardware_snapshot(); }
  SoftwareSnapshot build_software_snapshot() override { return inventory::build_software_snapshot(); }
  std::optional<ServiceSnapshot> build_service_snapshot() override { return inventory::build_service_snapshot(); }
  std::optional<ScheduledTaskSnapshot> build_scheduled_task_snapshot() override {
    return inventory::build_scheduled_task_snapshot();
  }
  std::vector<OsUser> list_local_users() override { return inventory::list_local_users(); }
  Telemetry build_telemetry() override { return inventory::build_telemetry(); }
  PatchScanSnapshot scan_macos_patches() override { return vimo::scan_macos_patches(); }
  Task<PatchScanSnapshot> scan_patches(boost::asio::thread_pool& pool) override {
    PatchScanOptions options;
    co_return co_await vimo::scan_macos_patches_async(pool, std::move(options));
  }
  std::optional<std::chrono::system_clock::time_point> boot_time() override { return platform::boot_time(); }
  void start_resume_patch_queue(const boost::asio::any_io_executor& ex, std::string device_id,
                                AgentSender sender) override {
    Task<void> resume = resume_service_patch_queue(std::move(device_id), std::move(sender));
    boost::asio::co_spawn(ex, std::move(resume), boost::asio::detached);
  }
};

}  // namespace

std::shared_ptr<InventorySource> default_inventory_source() { return std::make_shared<DefaultInventorySource>(); }

}  // namespace vimo
