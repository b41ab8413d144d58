// The restart watchdog of a self-update: a small shell script submitted to launchd as a job of its
// own, outside the agent's processes. It waits for the old agent to end, reloads and restarts the
// launch daemon, checks for about 30 s that the service runs, deletes the backup of the old
// executable when it does and otherwise puts the backup back, re-signs it and starts the service
// again. It logs to /tmp/vimo-agent-update.log (made the agent's own file before the job is
// submitted, and never written through a symbolic link), then removes its
// own file (and the private directory made for it) and its job.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "src/base/error.h"

namespace vimo::update {

inline constexpr std::string_view kBackupPath = "/Library/Application Support/vimo/vimo-agent.old";
inline constexpr std::string_view kLaunchctlProgram = "/bin/launchctl";
inline constexpr std::string_view kWatchdogLogPath = "/tmp/vimo-agent-update.log";

// The values the script template is filled with.
struct WatchdogScriptValues {
  std::uint32_t pid = 0;
  std::string executable;  // the running executable's path as text
  std::string backup;
  std::string build;
  std::string label;  // the watchdog's own job label
  // The private directory made for the script, which the script removes after its file; none when
  // the script sits directly in the temporary directory.
  std::optional<std::string> private_dir;
};

// The text for inside single quotes: each quote becomes quote, backslash, quote, quote.
std::string escape_single_quoted(std::string_view value);

// The script, every line ended by a line break: 46 lines, 47 with a private directory to remove
// (just before the last line).
std::string restart_watchdog_script(const WatchdogScriptValues& values);

// "com.vimo.agent.update.{pid}" and "vimo-agent-restart-{pid}.sh".
std::string watchdog_job_label(std::uint32_t pid);
std::string watchdog_script_name(std::uint32_t pid);

// TMPDIR when set, else the per-user temporary directory the system reports, else "/tmp".
std::filesystem::path default_temp_dir();

// Where the script is written: `temp_dir` itself when it is a directory (not a link) owned by this
// process's user and not writable by others; otherwise a fresh directory of mode 0700 made inside
// it, so nobody else can place or swap a file at the script's path.
Result<std::filesystem::path> watchdog_script_dir(const std::filesystem::path& temp_dir);

struct WatchdogOptions {
  // The running executable's path, as taken before the swap; the system's answer when absent.
  std::optional<std::filesystem::path> executable;
  std::filesystem::path backup{kBackupPath};
  // default_temp_dir() when absent.
  std::optional<std::filesystem::path> temp_dir;
  std::string launchctl{kLaunchctlProgram};
  // The script's log (the script itself names the fixed path): made root's own file before the
  // job is submitted.
  std::filesystem::path log{kWatchdogLogPath};
  // This process's id when absent.
  std::optional<pid_t> pid;
};

struct SubmittedWatchdog {
  std::filesystem::path script;
  std::string label;
};

// Makes the script's log this process's own file (regular, one link, mode 0644), so the script,
// which appends to it as root, writes into nothing else: whatever another user put at the name
// first is removed, and in a sticky directory nobody else can replace the file later.
Status prepare_watchdog_log(const std::filesystem::path& log);

// Prepares the log, writes the script and submits it with "launchctl submit -l LABEL -- /bin/sh
// SCRIPT". On a failure after the script was written, the script is removed again.
Result<SubmittedWatchdog> submit_restart_watchdog(std::string_view build_id, const WatchdogOptions& options = {});

}  // namespace vimo::update
