// What a server session reports about the machine: the inventory and patch collectors, the boot
// time for the heartbeat's uptime, and the resumption of the persisted patch queue. The default
// implementation gives what the records allow for "nothing collected yet" until the collectors'
// subsystems exist; tests fake it.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/thread_pool.hpp>

#include "shared/records/inventory.h"
#include "shared/records/patch.h"
#include "shared/records/software.h"
#include "shared/records/telemetry.h"
#include "src/base/runtime.h"
#include "src/net/agent_sender.h"

namespace vimo {

class InventorySource {
 public:
  virtual ~InventorySource() = default;

  // Collectors; they never fail (trouble is reported inside the record). Synchronous: the
  // session runs them on the blocking pool and waits.
  virtual HardwareSnapshot build_hardware_snapshot() = 0;
  virtual SoftwareSnapshot build_software_snapshot() = 0;
  virtual std::optional<ServiceSnapshot> build_service_snapshot() = 0;
  virtual std::optional<ScheduledTaskSnapshot> build_scheduled_task_snapshot() = 0;
  virtual std::vector<OsUser> list_local_users() = 0;
  virtual Telemetry build_telemetry() = 0;
  virtual PatchScanSnapshot scan_macos_patches() = 0;
  // The patch scan as a task: its tools are awaited without holding a thread of `pool`. By
  // default the synchronous scan on `pool`.
  virtual Task<PatchScanSnapshot> scan_patches(boost::asio::thread_pool& pool);
  // The kernel's boot time, when it can be read.
  virtual std::optional<std::chrono::system_clock::time_point> boot_time() = 0;

  // Starts the resumption of the persisted patch queue (only the first call per process acts).
  virtual void start_resume_patch_queue(const boost::asio::any_io_executor& ex, std::string device_id,
                                        AgentSender sender) = 0;
};

std::shared_ptr<InventorySource> default_inventory_source();

}  // namespace vimo
