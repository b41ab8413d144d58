// Placeholder until the install module lands; that module's own source replaces this file.
#include "src/pending/pending.h"

namespace vimo {

Status install_launchdaemon(const std::optional<std::filesystem::path>&,
                            const std::optional<std::filesystem::path>&, const std::filesystem::path&) {
  return pending("install");
}
Status uninstall_launchdaemon() { return pending("uninstall"); }
Status print_launchdaemon_plist() { return pending("print-launchdaemon-plist"); }

}  // namespace vimo
