// An inventory source with one local user and nothing else collected; counts the patch-queue
// resumptions.
#pragma once

#include <atomic>

#include "src/service/inventory_source.h"

namespace vimo::testing {

class FakeInventorySource : public InventorySource {
 public:
  HardwareSnapshot build_hardware_snapshot() override { return {}; }
  SoftwareSnapshot build_software_snapshot() override { return {}; }
  std::optional<ServiceSnapshot> build_service_snapshot() override { return std::nullopt; }
  std::optional<ScheduledTaskSnapshot> build_scheduled_task_snapshot() override { return std::nullopt; }
  std::vector<OsUser> list_local_users() override { return {OsUser{"alice", true}}; }
  Telemetry build_telemetry() override { return {}; }
  PatchScanSnapshot scan_macos_patches() override { return {}; }
  std::optional<std::chrono::system_clock::time_point> boot_time() override { return std::nullopt; }
  void start_resume_patch_queue(const boost::asio::any_io_executor&, std::string, AgentSender) override { ++resumes; }

  std::atomic<int> resumes{0};
};

}  // namespace vimo::testing
