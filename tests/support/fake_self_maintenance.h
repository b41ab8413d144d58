// Self-maintenance that records instead of acting: the stale-file clean-ups, the uninstall (1
// without, 2 with the end-user notice; it fails) and the exit status (-1 until an exit).
#pragma once

#include <atomic>

#include "src/admin/self_maintenance.h"

namespace vimo::testing {

class FakeSelfMaintenance : public SelfMaintenance {
 public:
  void remove_stale_update_artifacts() override { ++stale_removals; }
  Status run_uninstall(bool notify, const std::filesystem::path&, const std::string&) override {
    uninstalled = notify ? 2 : 1;
    return error_from_message("uninstall failed in test");
  }
  void exit_process(int status) override { exit_status = status; }

  std::atomic<int> stale_removals{0};
  std::atomic<int> uninstalled{0};
  std::atomic<int> exit_status{-1};
};

}  // namespace vimo::testing
