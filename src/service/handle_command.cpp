#include "src/service/handle_command.h"

#include <exception>
#include <memory>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>

#include "src/admin/patch_commands.h"
#include "src/logging/logging.h"
#include "src/logging/run_log_target.h"
#include "src/platform/macos/power.h"
#include "src/service/device_commands.h"
#include "src/service/dispatch.h"
#include "src/service/inventory_source.h"

namespace vimo {
namespace {

constexpr std::string_view kDefaultTitle = "Vimo notification";

Task<void> refresh_telemetry_task(std::string device_id, std::shared_ptr<InventorySource> inventory, AgentSender sender,
                                  boost::asio::thread_pool& blocking) {
  auto collect = [&]() -> std::optional<Telemetry> {
    try {
      return inventory->build_telemetry();
    } catch (const std::exception&) {
      return std::nullopt;
    }
  };
  std::optional<Telemetry> snapshot = co_await spawn_blocking(blocking, collect);
  if (!snapshot) co_return;
  AgentMessage report =
      agent::Telemetry{.device_id = device_id, .snapshot = std::move(*snapshot), .envelope = Envelope::now()};
  keep_floats_finite(report);
  (void)co_await sender.send(std::move(report));
}

Task<void> patch_scan_task(std::string device_id, std::shared_ptr<InventorySource> inventory, AgentSender sender,
                           boost::asio::thread_pool& blocking) {
  // The scan's tools are started on the blocking pool and awaited without holding a thread.
  PatchScanSnapshot snapshot = co_await inventory->scan_patches(blocking);
  AgentMessage report =
      agent::PatchScan{.device_id = device_id, .scan = std::move(snapshot), .envelope = Envelope::now()};
  (void)co_await sender.send(std::move(report));
}

struct NotificationOutcome {
  bool success = false;
  std::string message;
  bool restart = false;
};

// The notification or the prompt; a task, so that a prompt nobody answers holds no thread.
Task<NotificationOutcome> show_to_user(std::string title, std::string message, bool reboot_prompt,
                                       boost::asio::thread_pool& blocking, NotificationOptions options) {
  try {
    if (reboot_prompt) {
      auto answer = co_await show_reboot_prompt(std::move(title), std::move(message), blocking, std::move(options));
      if (!answer.ok()) {
        VIMO_WARN(kRunLogTarget, "failed to show endpoint user notification",
                  log::disp("error", answer.error().chain_text()));
        co_return NotificationOutcome{false, answer.error().chain_text(), false};
      }
      if (*answer) co_return NotificationOutcome{true, "User selected Restart now", true};
      co_return NotificationOutcome{true, "User selected Later", false};
    }
    Status shown =
        co_await show_console_notification(std::move(title), std::move(message), blocking, std::move(options));
    if (!shown.ok()) {
      VIMO_WARN(kRunLogTarget, "failed to show endpoint user notification",
                log::disp("error", shown.error().chain_text()));
      co_return NotificationOutcome{false, shown.error().chain_text(), false};
    }
    co_return NotificationOutcome{true, "Notification displayed to the interactive user", false};
  } catch (const std::exception& e) {
    co_return NotificationOutcome{false, fmt::format("notification task failed: {}", e.what()), false};
  }
}

struct NotificationJob {
  std::string title;
  std::string message;
  std::string device_id;
  std::string command_id;
  bool reboot_prompt = false;
};

Task<void> user_notification_task(NotificationJob job, AgentSender sender, boost::asio::thread_pool& blocking,
                                  CommandOptions options) {
  Task<NotificationOutcome> show =
      show_to_user(job.title, job.message, job.reboot_prompt, blocking, options.notifications);
  NotificationOutcome outcome = co_await std::move(show);
  AgentMessage result = agent::UserNotificationResult{.device_id = job.device_id,
                                                      .command_id = job.command_id,
                                                      .success = outcome.success,
                                                      .message = outcome.message,
                                                      .envelope = Envelope::now()};
  (void)co_await sender.send(std::move(result));
  if (!outcome.restart) co_return;
  auto restart = [&]() -> Status {
    try {
      return options.restart ? options.restart() : platform::perform_power_action(PowerAction::Reboot);
    } catch (const std::exception& e) {
      return error_fmt("restart failed: {}", e.what());
    }
  };
  Status restarted = co_await spawn_blocking(blocking, restart);
  AgentMessage power = agent::PowerActionResult{.device_id = job.device_id,
                                                .action = PowerAction::Reboot,
                                                .success = restarted.ok(),
                                                .message = restarted.ok() ? "ok" : restarted.error().chain_text(),
                                                .envelope = Envelope::now()};
  (void)co_await sender.send(std::move(power));
}

void spawn_detached(const boost::asio::any_io_executor& ex, Task<void> task) {
  boost::asio::co_spawn(ex, std::move(task), boost::asio::detached);
}

}  // namespace

std::optional<std::string> payload_string(const json::JsonValue& payload, std::string_view key) {
  const json::JsonValue* member = payload.get(key);
  if (member == nullptr || !member->is_string()) return std::nullopt;
  return *member->as_string();
}

bool payload_flag(const json::JsonValue& payload, std::string_view key) {
  const json::JsonValue* member = payload.get(key);
  return member != nullptr && member->is_true();
}

std::vector<std::string> payload_strings(const json::JsonValue& payload, std::string_view key) {
  std::vector<std::string> out;
  const json::JsonValue* member = payload.get(key);
  if (member == nullptr || !member->is_array()) return out;
  for (const auto& element : *member->as_array()) {
    if (element.is_string()) out.push_back(*element.as_string());
  }
  return out;
}

Task<Status> handle_command(const server::Command& command, CommandContext& ctx, CommandOptions options) {
  auto ex = co_await boost::asio::this_coro::executor;
  const std::string& device_id = ctx.origin.config.device_id;
  const std::string& kind = command.kind;
  const json::JsonValue& payload = command.payload;
  std::shared_ptr<InventorySource> inventory = ctx.inventory ? ctx.inventory : default_inventory_source();

  Task<bool> switched = handle_mouse_jiggler_command(command, ctx.blocking);
  if (const bool handled = co_await std::move(switched); handled) co_return Status();

  if (kind == "patch.scan") {
    spawn_detached(ex, patch_scan_task(device_id, inventory, ctx.sender, ctx.blocking));
  } else if (kind == "telemetry.refresh") {
    spawn_detached(ex, refresh_telemetry_task(device_id, inventory, ctx.sender, ctx.blocking));
  } else if (kind == "user.notify" || kind == "user.reboot_prompt") {
    NotificationJob job{.title = payload_string(payload, "title").value_or(std::string(kDefaultTitle)),
                        .message = payload_string(payload, "message").value_or(""),
                        .device_id = device_id,
                        .command_id = command.id,
                        .reboot_prompt = kind == "user.reboot_prompt"};
    spawn_detached(ex, user_notification_task(std::move(job), ctx.sender, ctx.blocking, std::move(options)));
  } else if (kind == kPatchInstallKind) {
    start_patch_install(command, device_id, ctx.sender, ex);
  } else if (kind == kPatchUninstallKind) {
    start_patch_uninstall(command, device_id, ctx.sender, ex);
  } else {
    log_noop_command(command);
  }
  co_return Status();
}

}  // namespace vimo
