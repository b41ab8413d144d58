// What the maintenance commands need of the running program itself: its stale update files, its
// uninstall and its end. `default_self_maintenance` is the program's own; tests fake it.
#pragma once

#include <filesystem>
#include <memory>
#include <string>

#include "src/base/error.h"

namespace vimo {

class SelfMaintenance {
 public:
  virtual ~SelfMaintenance() = default;

  // Removes what an earlier update left behind (staged and backup executables).
  virtual void remove_stale_update_artifacts() = 0;
  // Removes the agent from this Mac; `notify_end_user` shows the end user a notice first.
  virtual Status run_uninstall(bool notify_end_user, const std::filesystem::path& config_path,
                               const std::string& device_id) = 0;
  // Ends the process with the status (after flushing the logs).
  virtual void exit_process(int status) = 0;
};

// The running program's: the update module's clean-up, the uninstaller, and `_exit`.
std::shared_ptr<SelfMaintenance> default_self_maintenance();

}  // namespace vimo
