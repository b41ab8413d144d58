// What the service core calls in the other subsystems: the inventory and patch collectors, the
// desktop-helper probe, the helper and ad-hoc bookkeeping, and the program's own uninstall and
// update files. One interface, so that a session can be run against fakes.
#pragma once

#include <boost/asio/any_io_executor.hpp>

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "shared/records/inventory.h"
#include "shared/records/patch.h"
#include "shared/records/remote_desktop.h"
#include "shared/records/software.h"
#include "shared/records/telemetry.h"
#include "src/admin/self_maintenance.h"
#include "src/net/agent_sender.h"
#include "src/base/error.h"
#include "src/remote_desktop/file_transfer_state.h"
#include "src/remote_desktop/helper_process.h"
#include "src/base/runtime.h"

namespace vimo {

class SessionServices : public SelfMaintenance {
 public:
  virtual ~SessionServices() = default;

  // Collectors; they never fail (trouble is reported inside the record). Synchronous: the
  // session runs them on the blocking pool and waits.
  virtual HardwareSnapshot build_hardware_snapshot() = 0;
  virtual SoftwareSnapshot build_software_snapshot() = 0;
  virtual std::optional<ServiceSnapshot> build_service_snapshot() = 0;
  virtual std::optional<ScheduledTaskSnapshot> build_scheduled_task_snapshot() = 0;
  virtual std::vector<OsUser> list_local_users() = 0;
  virtual Telemetry build_telemetry() = 0;
  virtual PatchScanSnapshot scan_macos_patches() = 0;
  // The kernel's boot time, when it can be read.
  virtual std::optional<std::chrono::system_clock::time_point> boot_time() = 0;

  // The capabilities of the console user's desktop helper; never fails. Waits (up to 18 s).
  virtual Task<RemoteDesktopCapabilities> probe_macos_helper_capabilities() = 0;

  // Starts the resumption of the persisted patch queue (only the first call per process acts).
  virtual void start_resume_patch_queue(const boost::asio::any_io_executor& ex, std::string device_id,
                                        AgentSender sender) = 0;
  // Finishes an unfinished chunked upload as failed; removes its partial file.
  virtual void abort_file_transfer(std::shared_ptr<UploadState> transfer) = 0;
  // Kills a remote helper's process group after the delay (detached).
  virtual void kill_helper_after(const boost::asio::any_io_executor& ex,
                                 std::shared_ptr<HelperProcessHandle> process,
                                 std::chrono::steady_clock::duration delay) = 0;

  // Ad-hoc support.
  virtual void prepare_adhoc_dir() = 0;
  virtual void start_adhoc_banner_supervisor(const boost::asio::any_io_executor& ex,
                                             std::filesystem::path config_path) = 0;
  virtual void set_adhoc_session_info(const std::string& session_id, const std::string& operator_name) = 0;
  virtual void clear_adhoc_session_info(const std::optional<std::string>& session_id) = 0;
  virtual bool take_adhoc_end_request(std::chrono::system_clock::time_point since) = 0;
};

// The services of this build. The collectors whose subsystems are not built yet give what their
// records allow for "nothing collected yet".
std::shared_ptr<SessionServices> default_session_services();

// The banner's end-request marker: true when `marker` is a regular, non-empty file last modified at
// or after `since`. Any marker found is removed (a directory in its place is left alone).
bool take_end_request_marker(const std::filesystem::path& marker, std::chrono::system_clock::time_point since);

// The capabilities reported when the desktop helper cannot be reached.
RemoteDesktopCapabilities unavailable_capabilities(const std::string& failure);

}  // namespace vimo
