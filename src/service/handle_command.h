// The server's generic `command`: an operator action named by a dotted kind with a JSON payload.
// The handler reads the payload and starts the action as a task of its own that reports through
// the session's sender; it never waits for an action's outcome.
//
//   "patch.scan", "telemetry.refresh"     a patch scan or telemetry report
//   "user.notify", "user.reboot_prompt"   a notification or restart prompt for the console user
//                                          (a "Restart now" answer restarts the machine)
//   "patch.install", "patch.uninstall"    the patch operations (a missing patch id is warned)
//   anything else                          logged as "received command (no-op)"
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "shared/messages/server_device.h"
#include "src/admin/notifications.h"
#include "src/base/error.h"
#include "src/base/runtime.h"
#include "src/service/command_context.h"

namespace vimo {

struct CommandOptions {
  NotificationOptions notifications;
  // Restarts the machine after a "Restart now" answer; `shutdown -r now` by the power actions'
  // runner when unset.
  std::function<Status()> restart;
};

// A string member of an object payload; none for a missing member, one of another type, or a
// payload that is not an object.
std::optional<std::string> payload_string(const json::JsonValue& payload, std::string_view key);
// True only for the JSON boolean true.
bool payload_flag(const json::JsonValue& payload, std::string_view key);
// The string elements of an array member, in order (others skipped).
std::vector<std::string> payload_strings(const json::JsonValue& payload, std::string_view key);

Task<Status> handle_command(const server::Command& command, CommandContext& ctx, CommandOptions options = {});

}  // namespace vimo
