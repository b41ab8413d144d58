// One patch operation on the Mac: installing an operating-system update with `softwareupdate` or a
// Homebrew formula with `brew`, and removing a Homebrew formula. Each runs its tool with captured
// output under a time limit, leaves a child that outlives the limit running, and turns what the tool
// did into one outcome; nothing fails in any other way. One process-wide lock keeps installations and
// removals from overlapping.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <boost/asio/thread_pool.hpp>

#include "src/base/async_sync.h"
#include "src/base/error.h"
#include "src/net/agent_sender.h"
#include "src/platform/process.h"

namespace vimo {

// The result of one operation, copied into "patch_install_result".
struct PatchOutcome {
  std::string message;
  // "succeeded", "failed" or "unsupported"; the queue worker also understands "reboot_pending".
  std::string outcome;
  bool success = false;  // true exactly when `outcome` is "succeeded"
  bool reboot_required = false;

  static PatchOutcome succeeded(std::string message);
  static PatchOutcome failed(std::string message);
  friend bool operator==(const PatchOutcome&, const PatchOutcome&) = default;
};

inline constexpr std::chrono::seconds kPatchOperationLimit{1800};

// The package name a third-party id ("3pp:homebrew.NAME" or "3pp:NAME") hands its tool; none for
// an operating-system update, whose whole id is the `softwareupdate` label.
std::optional<std::string> third_party_name(std::string_view patch_id);

// What running a tool gave: the launch error, or how it ended with its output.
using ToolRun = Result<process::Completed>;

// Installs one patch: "Patch install timed out after {limit}s" once `limit` passes. Removes one
// Homebrew package: an operating-system id is "unsupported" without running anything, "Patch
// uninstall timed out after {limit}s" once the limit passes. The tools are started on `pool` and
// awaited without holding a thread.
Task<PatchOutcome> install_patch_async(boost::asio::thread_pool& pool, std::string patch_id,
                                       std::chrono::seconds limit = kPatchOperationLimit);
Task<PatchOutcome> uninstall_patch_async(boost::asio::thread_pool& pool, std::string patch_id,
                                         std::chrono::seconds limit = kPatchOperationLimit);

// The outcome of a finished `softwareupdate --install` run.
PatchOutcome softwareupdate_install_outcome(const ToolRun& run);
// Whether a failed `brew upgrade` says the formula is not installed yet (so `brew install` runs).
bool brew_reports_not_installed(const process::Completed& run);
// The outcome of a finished removal command, worded with the tool's label ("Homebrew").
PatchOutcome uninstall_result_message(const ToolRun& run, std::string_view label);

// Held around every installation and removal of the process; waiters are served in order.
AsyncMutex& patch_operation_lock();

// The pool the patch tools block on. An installation may hold a thread for half an hour, so the
// patch operations have threads of their own rather than the session's blocking pool.
boost::asio::thread_pool& patch_tool_pool();

// What a "patch.install" or "patch.uninstall" command asks for.
struct PatchRequest {
  std::string attempt_id;  // the command's id
  std::string patch_id;
  std::string title;
};

struct PatchUninstallOptions {
  std::chrono::seconds limit = kPatchOperationLimit;
  AsyncMutex* lock = nullptr;  // `patch_operation_lock()` when unset
  // The removal itself (blocking, run on the pool); `uninstall_patch_async` when unset.
  std::function<PatchOutcome(const std::string& patch_id, std::chrono::seconds limit)> uninstall;
};

// One progress report of an install or a removal of `item` (a command or a queued job: anything
// with its attempt's and its patch's id), stamped now.
template <typename Item>
AgentMessage patch_progress(const std::string& device_id, const Item& item, PatchInstallStep step, StepStatus status,
                            std::uint8_t percent, std::string message) {
  return agent::PatchInstallProgress{.device_id = device_id,
                                     .attempt_id = item.attempt_id,
                                     .patch_id = item.patch_id,
                                     .step = step,
                                     .status = status,
                                     .message = std::move(message),
                                     .progress_percent = percent,
                                     .envelope = Envelope::now()};
}

// Sends to the server; a closed queue drops the message and the work goes on.
Task<void> send_ignoring_failure(AgentSender& sender, AgentMessage message);

// The removal task of one "patch.uninstall" command: "Uninstall request accepted for {title}" at
// once, "Removing the selected application" once the operation lock is held, then the result.
// Sends that fail are ignored.
Task<void> handle_patch_uninstall(PatchRequest request, std::string device_id, AgentSender sender,
                                  boost::asio::thread_pool& pool, PatchUninstallOptions options = {});

}  // namespace vimo
