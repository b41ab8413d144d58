#include "src/admin/patch_install.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <memory>
#include <optional>
#include <vector>

#include <fmt/format.h>

#include "src/logging/logging.h"

namespace vimo {

namespace {

constexpr std::string_view kLogTarget = "vimo_agent::patch";
constexpr std::string_view kThirdPartyPrefix = "3pp:";
constexpr std::string_view kHomebrewPrefix = "homebrew.";
constexpr std::string_view kOsRollbackText =
    "Native OS update rollback is not supported; only explicitly uninstall-capable third-party applications can be "
    "removed.";

using Clock = std::chrono::steady_clock;

// The tool with captured output; a child still running when its caller stops waiting is left to
// finish on its own.
process::Command tool_command(std::string program, std::vector<std::string> args) {
  process::Command command = process::Command::captured(std::move(program), std::move(args));
  command.stdin_mode = process::Stdio::Null;
  command.kill_on_drop = false;
  return command;
}

std::chrono::milliseconds remaining(Clock::time_point deadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
  return std::max(left, std::chrono::milliseconds(0));
}

bool timed_out(const ToolRun& run) { return run.ok() && run->timed_out; }

PatchOutcome install_timed_out(std::chrono::seconds limit) {
  return PatchOutcome::failed(fmt::format("Patch install timed out after {}s", limit.count()));
}

std::string lower_ascii(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return text;
}

PatchOutcome homebrew_install_outcome(const ToolRun& run) {
  if (!run.ok())
    return PatchOutcome::failed(fmt::format("Failed to launch brew install: {}", run.error().chain_text()));
  if (run->status.success()) {
    std::string out = process::trimmed_text(run->out);
    return PatchOutcome::succeeded(out.empty() ? "Homebrew formula installed successfully" : std::move(out));
  }
  std::string err = process::trimmed_text(run->err);
  if (err.empty()) err = fmt::format("brew install exited with status {}", run->status.describe());
  return PatchOutcome::failed(std::move(err));
}

Task<ToolRun> run_tool_async(boost::asio::thread_pool& pool, process::Command command, Clock::time_point deadline) {
  const std::chrono::milliseconds limit = remaining(deadline);
  co_return co_await process::run_async_with_limit(pool, std::move(command), limit);
}

Task<PatchOutcome> install_homebrew_async(boost::asio::thread_pool& pool, std::string name,
                                          std::chrono::seconds limit) {
  const auto deadline = Clock::now() + limit;
  process::Command upgrade_command = tool_command("brew", {"upgrade", "--formula", name});
  ToolRun upgrade = co_await run_tool_async(pool, std::move(upgrade_command), deadline);
  if (timed_out(upgrade)) co_return install_timed_out(limit);
  if (!upgrade.ok())
    co_return PatchOutcome::failed(fmt::format("Failed to launch brew: {}", upgrade.error().chain_text()));
  if (upgrade->status.success()) {
    std::string out = process::trimmed_text(upgrade->out);
    co_return PatchOutcome::succeeded(out.empty() ? "Homebrew formula updated successfully" : std::move(out));
  }
  if (!brew_reports_not_installed(*upgrade)) {
    std::string err = process::trimmed_text(upgrade->err);
    if (err.empty()) err = fmt::format("brew exited with status {}", upgrade->status.describe());
    co_return PatchOutcome::failed(std::move(err));
  }
  VIMO_INFO(kLogTarget, "Homebrew formula not installed yet; installing it", log::dbg("name", name));
  process::Command install_command = tool_command("brew", {"install", "--formula", name});
  ToolRun install = co_await run_tool_async(pool, std::move(install_command), deadline);
  if (timed_out(install)) co_return install_timed_out(limit);
  co_return homebrew_install_outcome(install);
}

}  // namespace

PatchOutcome PatchOutcome::succeeded(std::string message) {
  return PatchOutcome{.message = std::move(message), .outcome = "succeeded", .success = true};
}

PatchOutcome PatchOutcome::failed(std::string message) {
  return PatchOutcome{.message = std::move(message), .outcome = "failed", .success = false};
}

std::optional<std::string> third_party_name(std::string_view patch_id) {
  if (patch_id.size() < kThirdPartyPrefix.size() || !patch_id.starts_with(kThirdPartyPrefix)) return std::nullopt;
  std::string_view rest = patch_id.substr(kThirdPartyPrefix.size());
  if (rest.size() >= kHomebrewPrefix.size() && rest.starts_with(kHomebrewPrefix)) {
    rest.remove_prefix(kHomebrewPrefix.size());
  }
  return std::string(rest);
}

PatchOutcome softwareupdate_install_outcome(const ToolRun& run) {
  if (!run.ok()) {
    return PatchOutcome::failed(fmt::format("Failed to launch softwareupdate: {}", run.error().chain_text()));
  }
  if (run->status.success()) {
    std::string out = process::trimmed_text(run->out);
    return PatchOutcome::succeeded(out.empty() ? "macOS update installed successfully" : std::move(out));
  }
  std::string err = process::trimmed_text(run->err);
  if (err.empty()) err = fmt::format("softwareupdate exited with status {}", run->status.describe());
  return PatchOutcome::failed(std::move(err));
}

bool brew_reports_not_installed(const process::Completed& run) {
  static constexpr std::array<std::string_view, 4> kMarkers = {"no available formula", "is not installed",
                                                               "no such keg", "no installed keg"};
  const std::string text = lower_ascii(process::trimmed_text(run.out) + "\n" + process::trimmed_text(run.err));
  return std::any_of(kMarkers.begin(), kMarkers.end(),
                     [&](std::string_view marker) { return text.find(marker) != std::string::npos; });
}

PatchOutcome uninstall_result_message(const ToolRun& run, std::string_view label) {
  if (!run.ok()) return PatchOutcome::failed(fmt::format("Failed to launch {}: {}", label, run.error().chain_text()));
  if (run->status.success()) {
    std::string out = process::trimmed_text(run->out);
    return PatchOutcome::succeeded(out.empty() ? fmt::format("{} package uninstalled successfully", label)
                                               : std::move(out));
  }
  std::string err = process::trimmed_text(run->err);
  if (err.empty()) {
    err = fmt::format("{} uninstall exited with status {}: {}", label, run->status.describe(),
                      process::trimmed_text(run->out));
  }
  return PatchOutcome::failed(std::move(err));
}

Task<PatchOutcome> install_patch_async(boost::asio::thread_pool& pool, std::string patch_id,
                                       std::chrono::seconds limit) {
  if (auto name = third_party_name(patch_id)) co_return co_await install_homebrew_async(pool, std::move(*name), limit);
  const auto deadline = Clock::now() + limit;
  process::Command command = tool_command("softwareupdate", {"--install", "--restart", patch_id});
  ToolRun run = co_await run_tool_async(pool, std::move(command), deadline);
  if (timed_out(run)) co_return install_timed_out(limit);
  co_return softwareupdate_install_outcome(run);
}

Task<PatchOutcome> uninstall_patch_async(boost::asio::thread_pool& pool, std::string patch_id,
                                         std::chrono::seconds limit) {
  auto name = third_party_name(patch_id);
  if (!name) {
    co_return PatchOutcome{.message = std::string(kOsRollbackText), .outcome = "unsupported", .success = false};
  }
  const auto deadline = Clock::now() + limit;
  process::Command command = tool_command("brew", {"uninstall", "--formula", *name});
  ToolRun run = co_await run_tool_async(pool, std::move(command), deadline);
  if (timed_out(run)) {
    co_return PatchOutcome::failed(fmt::format("Patch uninstall timed out after {}s", limit.count()));
  }
  co_return uninstall_result_message(run, "Homebrew");
}

AsyncMutex& patch_operation_lock() {
  static AsyncMutex lock;
  return lock;
}

boost::asio::thread_pool& patch_tool_pool() {
  // Never destroyed: a tool may still be running when the process ends, and joining its thread
  // then would hold up the exit.
  static auto* pool = new boost::asio::thread_pool(2);
  return *pool;
}

Task<void> send_ignoring_failure(AgentSender& sender, AgentMessage message) {
  (void)co_await sender.send(std::move(message));
}

Task<void> handle_patch_uninstall(PatchRequest request, std::string device_id, AgentSender sender,
                                  boost::asio::thread_pool& pool, PatchUninstallOptions options) {
  AgentMessage accepted = patch_progress(device_id, request, PatchInstallStep::Accepted, StepStatus::Succeeded, 5,
                                         fmt::format("Uninstall request accepted for {}", request.title));
  co_await send_ignoring_failure(sender, std::move(accepted));

  AsyncMutex& lock = options.lock != nullptr ? *options.lock : patch_operation_lock();
  AsyncMutex::Guard held = co_await lock.lock();
  AgentMessage removing = patch_progress(device_id, request, PatchInstallStep::Installing, StepStatus::Running, 40,
                                         "Removing the selected application");
  co_await send_ignoring_failure(sender, std::move(removing));

  const std::chrono::seconds limit = options.limit;
  const std::string patch_id = request.patch_id;
  PatchOutcome outcome;
  if (options.uninstall) {
    auto& uninstall = options.uninstall;
    auto remove = [&uninstall, &patch_id, limit] { return uninstall(patch_id, limit); };
    outcome = co_await spawn_blocking(pool, std::move(remove));
  } else {
    // The tool is started on the pool and awaited without holding a thread.
    outcome = co_await uninstall_patch_async(pool, patch_id, limit);
  }
  VIMO_INFO(kLogTarget, "patch uninstall finished", log::dbg("attempt_id", request.attempt_id),
            log::dbg("outcome", outcome.outcome));
  AgentMessage result = agent::PatchInstallResult{.device_id = device_id,
                                                  .attempt_id = request.attempt_id,
                                                  .patch_id = request.patch_id,
                                                  .success = outcome.success,
                                                  .outcome = outcome.outcome,
                                                  .message = outcome.message,
                                                  .reboot_required = false,
                                                  .envelope = Envelope::now()};
  co_await send_ignoring_failure(sender, std::move(result));
}

}  // namespace vimo
