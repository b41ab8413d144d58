#include "src/service/device_commands.h"

#include "shared/records/text_form.h"
#include "src/logging/logging.h"
#include "src/logging/run_log_target.h"
#include "src/platform/macos/power.h"
#include "src/remote_desktop/mouse_jiggler.h"

namespace vimo {

Task<Status> handle_power_action(const server::PowerAction& command, const std::string& device_id, AgentSender& sender,
                                 boost::asio::thread_pool& blocking, PowerActionRunner run) {
  std::string action_text;
  append_enum_text(action_text, command.action);
  VIMO_INFO(kRunLogTarget, "executing power action", log::disp("action", action_text));
  // Waits until the tool has exited: for a restart or shutdown the report goes only after that.
  Status done = co_await spawn_blocking(
      blocking, [&]() -> Status { return run ? run(command.action) : platform::perform_power_action(command.action); });
  AgentMessage report = agent::PowerActionResult{.device_id = device_id,
                                                 .action = command.action,
                                                 .success = done.ok(),
                                                 .message = done.ok() ? "ok" : done.error().chain_text(),
                                                 .envelope = Envelope::now()};
  (void)co_await sender.send(std::move(report));
  co_return Status();
}

MouseJigglerSwitch parse_mouse_jiggler_command(std::string_view kind, const json::JsonValue& payload) {
  if (kind != "mouse_jiggler") return MouseJigglerSwitch::NotThisCommand;
  const json::JsonValue* enabled = payload.get("enabled");
  return enabled != nullptr && enabled->is_true() ? MouseJigglerSwitch::Enable : MouseJigglerSwitch::Disable;
}

Task<bool> handle_mouse_jiggler_command(const server::Command& command, boost::asio::thread_pool& blocking) {
  const MouseJigglerSwitch choice = parse_mouse_jiggler_command(command.kind, command.payload);
  if (choice == MouseJigglerSwitch::NotThisCommand) co_return false;
  const bool enabled = choice == MouseJigglerSwitch::Enable;
  co_await spawn_blocking(blocking, [enabled] { set_mouse_jiggler_enabled(enabled); });
  co_return true;
}

}  // namespace vimo
