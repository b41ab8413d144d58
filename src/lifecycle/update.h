// Self-update ordered by the server: download the new executable, check it against the SHA-256
// digest the server gave, stage it beside the running executable, make sure it starts, move the
// running executable to a backup path and the new one into its place, re-sign the application
// bundle and hand the restart to the restart watchdog (src/restart_watchdog.h). On success the
// caller ends the process (exit status 75); the watchdog restarts the service and rolls back to
// the backup when the new build does not come up.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/thread_pool.hpp>

#include "src/base/error.h"
#include "src/base/runtime.h"
#include "src/lifecycle/app_bundle.h"
#include "src/lifecycle/restart_watchdog.h"

namespace vimo::update {

// The exit status of the service after a successful update has handed over to its watchdog, and
// how long the service waits after its last report before it ends.
inline constexpr int kExitStatusAfterUpdate = 75;
inline constexpr std::chrono::milliseconds kExitDelay{500};

inline constexpr std::chrono::seconds kDownloadTimeout{120};
// The largest update accepted; the body is written to the staged file as it arrives.
inline constexpr std::uint64_t kMaxUpdateBytes = 512ull << 20;
inline constexpr std::string_view kSwapLabel = "agent";
// How long the staged build may take to answer `version` before it is killed with its process
// group and the update fails.
inline constexpr std::chrono::seconds kPreflightLimit{30};

// The files an update touches; the defaults are the Mac's.
struct UpdateLayout {
  // The running executable; the system's answer when absent.
  std::optional<std::filesystem::path> executable;
  std::filesystem::path backup{kBackupPath};
  // The bundle that is re-signed, whatever the running executable's path is.
  install::AppBundleLayout bundle;
  // How the watchdog is submitted (its executable and backup are taken from above).
  WatchdogOptions watchdog;
  std::chrono::milliseconds preflight_limit{kPreflightLimit};
  std::chrono::milliseconds timeout{kDownloadTimeout};
  std::uint64_t max_bytes = kMaxUpdateBytes;
};

// Downloads, verifies, stages, preflights and swaps in the build at `url`, re-signs the bundle and
// submits the restart watchdog. A URL longer than `kMaxDownloadUrlBytes` is refused first. The body
// is written to the staged path as it arrives and hashed on the way; a body that fails (its digest,
// its size, the connection) is removed again. The HTTP exchange waits without blocking a thread;
// the file work and child processes run on `pool`. On success the caller must end the process.
Task<Status> download_agent_update(boost::asio::thread_pool& pool, std::string url, std::string build_id,
                                   std::string sha256, UpdateLayout layout = {});

// Removes a staged file left over from an interrupted update; run once at service start.
void remove_stale_update_artifacts(const std::optional<std::filesystem::path>& executable = std::nullopt);

// ---- the steps, for tests and the command handler --------------------------------------------------

// The executable's path followed by the four bytes ".new".
std::filesystem::path staged_path_for(const std::filesystem::path& executable);

// Refuses a download URL that is not https unless its host is a loopback address.
Status check_update_url(std::string_view url);

// Runs the staged file with "version" and fails unless it succeeds within `limit`.
Status preflight_staged_agent(const std::filesystem::path& staged, std::chrono::milliseconds limit = kPreflightLimit);

// What the swap did, so that it can be undone.
struct SwapRecord {
  std::filesystem::path executable;
  std::filesystem::path staged;
  std::filesystem::path backup;
  bool backed_up = false;  // the old executable was moved to the backup path
};

// Moves the running executable to the backup path (when it exists) and the staged file into its
// place. When the second move fails, the backup is moved back.
Result<SwapRecord> swap_update_artifact(const std::filesystem::path& executable, const std::filesystem::path& staged,
                                        const std::filesystem::path& backup, std::string_view build_id,
                                        std::string_view label);
// Puts the old executable back and the new one at the staged path again.
void undo_swap(const SwapRecord& swap, std::string_view build_id);

// Writes the entitlements and signs the bundle with the persistent identity; failures are only
// logged.
void resign_after_update(std::string_view build_id, const install::AppBundleLayout& bundle);

}  // namespace vimo::update
