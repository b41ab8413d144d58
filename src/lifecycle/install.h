// Installing the agent as the system launch daemon com.vimo.agent and removing it again.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "src/base/error.h"
#include "src/lifecycle/app_bundle.h"

namespace vimo::install {

inline constexpr std::string_view kLaunchdLabel = "com.vimo.agent";
inline constexpr std::string_view kServiceTarget = "system/com.vimo.agent";
inline constexpr std::string_view kLaunchDaemonPlist = "/Library/LaunchDaemons/com.vimo.agent.plist";
inline constexpr std::string_view kCompatibilityLink = "/usr/local/bin/vimo-agent";

// Every fixed location installation touches; the defaults are the Mac's.
struct InstallLayout {
  AppBundleLayout bundle;
  std::filesystem::path plist{kLaunchDaemonPlist};
  std::filesystem::path link{kCompatibilityLink};
};

// The launch daemon property list: the executable and "run", then "--config" and the path when
// one is given. Texts are XML-escaped.
std::string launchdaemon_plist(const std::filesystem::path& executable,
                               const std::optional<std::filesystem::path>& config);

// Loads the property list into launchd's system domain; when the daemon is loaded already it is
// restarted with kickstart instead.
Status launchctl_bootstrap(const std::filesystem::path& plist = std::filesystem::path(kLaunchDaemonPlist));

// Whether the path, component by component, is the bundle executable.
bool is_app_bundle_binary(const std::filesystem::path& path,
                          const std::filesystem::path& bundle_executable = std::filesystem::path(kBundleExecutable));

// The error for a subcommand run without root, or success as root.
Status require_root(std::string_view subcommand);

// The install and uninstall subcommands over a layout (tests name their own).
// The path of the running executable, or the system's error in finding it.
using ExecutableLocator = std::function<Result<std::filesystem::path>()>;

Status install(const std::optional<std::filesystem::path>& binary, const std::optional<std::filesystem::path>& config,
               const ExecutableLocator& locate_executable, const InstallLayout& layout = {});
Status uninstall(const InstallLayout& layout = {});

// Writes the text to standard output and flushes it.
void print_stdout(std::string_view text);

// The summary lines the subcommands print.
std::string install_summary(const InstallLayout& layout);
std::string uninstall_summary(const InstallLayout& layout);

}  // namespace vimo::install

namespace vimo {

// The bodies of `install`, `uninstall` and `print-launchdaemon-plist`. Without `binary`, install
// copies the running executable.
Status install_launchdaemon(const std::optional<std::filesystem::path>& binary,
                            const std::optional<std::filesystem::path>& config);
Status uninstall_launchdaemon();
Status print_launchdaemon_plist();

}  // namespace vimo
