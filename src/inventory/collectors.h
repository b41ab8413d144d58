// The collectors of what the agent reports about the machine: telemetry, the four inventory
// snapshots and the local users. Each always gives a complete record; a source that fails leaves
// its fallback ("unknown", 0, an empty list). They block while the tools they run (ifconfig,
// brew, dscl) work, so callers run them on the blocking pool. No shared state.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "shared/records/inventory.h"
#include "shared/records/software.h"
#include "shared/records/telemetry.h"
#include "src/platform/frameworks/system_stats.h"

namespace vimo::inventory {

// Where the collectors read from; the defaults are the service's.
struct CollectorOptions {
  frameworks::SystemStatsRoots roots;
  // The interfaces; `list_network_interfaces` when unset.
  std::function<std::vector<NicInfo>()> interfaces;
  // The console user's name; `platform::console_user` when unset.
  std::function<std::optional<std::string>()> console_user;
};

Telemetry build_telemetry(const CollectorOptions& options = {});
HardwareSnapshot build_hardware_snapshot(const CollectorOptions& options = {});
SoftwareSnapshot build_software_snapshot(const CollectorOptions& options = {});
ServiceSnapshot build_service_snapshot();
ScheduledTaskSnapshot build_scheduled_task_snapshot();
std::vector<OsUser> list_local_users(const CollectorOptions& options = {});

// One line of `brew list --versions`: the formula's name, then its installed versions joined by
// single blanks (absent when none), published by "Homebrew".
std::optional<InstalledApp> parse_brew_list_line(std::string_view line);

// One line of `dscl -list /Users UniqueID`: an account with an id of 500 or more whose name does
// not start with "_"; current when it is the console user.
std::optional<OsUser> parse_dscl_user_line(const std::optional<std::string>& console_user, std::string_view line);

// The applications from a whole `brew list --versions` output: parsed, exact duplicates dropped,
// sorted by name, then version (absent first).
std::vector<InstalledApp> installed_apps_from_brew(const std::string& output);

// The accounts from a whole `dscl` output: parsed, sorted by name, each name once.
std::vector<OsUser> users_from_dscl(const std::optional<std::string>& console_user, const std::string& output);

// The disk `Telemetry` reports: the largest by total size, the last listed on a tie.
const frameworks::DiskStats* reported_disk(const std::vector<frameworks::DiskStats>& disks);

}  // namespace vimo::inventory
