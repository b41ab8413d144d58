#include "src/admin/patch_commands.h"

#include "src/logging/logging.h"

namespace vimo {
namespace {

constexpr std::string_view kLogTarget = "vimo_agent::patch";

}  // namespace

Task<void> enqueue_patch_install(PatchInstallRequest request, AgentSender sender, boost::asio::thread_pool& blocking) {
  (void)sender;
  (void)blocking;
  VIMO_WARN(kLogTarget, "patch install not built", log::dbg("patch_id", request.patch_id));
  co_return;
}

Task<void> handle_patch_uninstall(PatchUninstallRequest request, AgentSender sender,
                                  boost::asio::thread_pool& blocking) {
  (void)sender;
  (void)blocking;
  VIMO_WARN(kLogTarget, "patch uninstall not built", log::dbg("patch_id", request.patch_id));
  co_return;
}

}  // namespace vimo
