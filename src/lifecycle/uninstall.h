// The uninstall ordered by the server (or by the end of an ad-hoc support session): the service
// deletes what identifies it (the device token in the keychain and the configuration file) and its
// own executable, then starts a detached shell clean-up that waits for the service process to end,
// unloads the launch daemon and deletes its property list. The caller acknowledges the command and
// ends the process (exit status 0, whatever the outcome).
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "src/base/error.h"
#include "src/config/protected_token.h"

namespace vimo::uninstall {

inline constexpr int kExitStatusAfterUninstall = 0;
inline constexpr std::chrono::milliseconds kExitDelay{500};
inline constexpr std::string_view kAckSuccessMessage = "uninstall cleanup started";

// The clean-up script for the agent process `pid`; with `adhoc`, its last line shows the
// end-of-session notification.
std::string uninstall_cleanup_script(std::uint32_t pid, bool adhoc);

// Where the uninstall works; the defaults are the Mac's.
struct UninstallOptions {
  std::filesystem::path keychain{kSystemKeychainPath};
  // The running executable; the system's answer when absent.
  std::optional<std::filesystem::path> executable;
  // The process the clean-up waits for; this process when absent.
  std::optional<pid_t> pid;
  // The shell, looked up through the search path.
  std::string shell = "sh";
};

// Deletes the device token and the configuration file, removes the executable and starts the
// clean-up in a session of its own, not waited for. A configuration file that is already gone
// counts as removed. Only the keychain and configuration steps can fail.
Status run_uninstall(bool adhoc, const std::filesystem::path& config, std::string_view device_id,
                     const UninstallOptions& options = {});

}  // namespace vimo::uninstall
