// Subcommand bodies whose modules are not built yet. Each module's own file replaces its entry
// here as it lands.
#include "src/entry_points.h"

namespace vimo {

namespace {
AgentError pending(const char* what) {
  return error_fmt("{} is not available in this build yet", what);
}
}  // namespace

Task<Status> enroll(Runtime&, std::string, std::string, std::optional<std::filesystem::path>, std::string) {
  co_return pending("enroll");
}
Task<Status> run_agent(Runtime&, std::optional<std::filesystem::path>) { co_return pending("run"); }
Status install_launchdaemon(const std::optional<std::filesystem::path>&,
                            const std::optional<std::filesystem::path>&, const std::filesystem::path&) {
  return pending("install");
}
Status uninstall_launchdaemon() { return pending("uninstall"); }
Status print_launchdaemon_plist() { return pending("print-launchdaemon-plist"); }
Task<Status> run_remote_helper(Runtime&, std::string, std::string, std::string) {
  co_return pending("remote-helper");
}
Status run_adhoc_banner(std::uint32_t, const std::filesystem::path&) { return pending("adhoc-banner"); }
Task<Status> serve_macos_helper(Runtime&) { co_return pending("macos-desktop-helper"); }
Status run_diag() { return pending("diag"); }

}  // namespace vimo

namespace vimo {
std::optional<std::string> configured_log_filter(const std::filesystem::path&) { return std::nullopt; }
}  // namespace vimo
