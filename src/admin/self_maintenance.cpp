#include "src/admin/self_maintenance.h"

#include <unistd.h>

#include <cstdio>

#include "src/lifecycle/uninstall.h"
#include "src/lifecycle/update.h"

namespace vimo {

namespace {

class DefaultSelfMaintenance final : public SelfMaintenance {
 public:
  void remove_stale_update_artifacts() override { update::remove_stale_update_artifacts(); }

  Status run_uninstall(bool notify_end_user, const std::filesystem::path& config_path,
                       const std::string& device_id) override {
    return uninstall::run_uninstall(notify_end_user, config_path, device_id);
  }

  void exit_process(int status) override {
    std::fflush(stdout);
    std::fflush(stderr);
    ::_exit(status);
  }
};

}  // namespace

std::shared_ptr<SelfMaintenance> default_self_maintenance() { return std::make_shared<DefaultSelfMaintenance>(); }

}  // namespace vimo
