// The bodies of the subcommands that live in their own modules, as the entry point calls them.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "src/error.h"
#include "src/runtime.h"

namespace vimo {

// enroll: redeem a one-time code and write the configuration.
Task<Status> enroll(Runtime& runtime, std::string server, std::string code,
                    std::optional<std::filesystem::path> config, std::string support_mode);
// run: the service.
Task<Status> run_agent(Runtime& runtime, std::optional<std::filesystem::path> config);
// install / uninstall / print-launchdaemon-plist. `current_exe` is the running executable's path,
// captured once at start-up.
Status install_launchdaemon(const std::optional<std::filesystem::path>& binary,
                            const std::optional<std::filesystem::path>& config,
                            const std::filesystem::path& current_exe);
Status uninstall_launchdaemon();
Status print_launchdaemon_plist();
// remote-helper: one remote-desktop session in the user's session.
Task<Status> run_remote_helper(Runtime& runtime, std::string connect, std::string device_id,
                               std::string token);
// adhoc-banner: the support banner; must run on the main thread.
Status run_adhoc_banner(std::uint32_t agent_pid, const std::filesystem::path& config);
// macos-desktop-helper: the per-user desktop helper.
Task<Status> serve_macos_helper(Runtime& runtime);
// diag: the diagnostic snapshot on standard output.
Status run_diag();

}  // namespace vimo

namespace vimo {
// The `log_filter` of the configuration at `config`, read only to choose the log filter of `run`;
// any failure gives none, silently.
std::optional<std::string> configured_log_filter(const std::filesystem::path& config);
}  // namespace vimo
