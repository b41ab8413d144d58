// Two commands the dispatcher carries out itself and waits for: the server's power actions and the
// keep-awake ("mouse_jiggler") switch of the generic `command`. Both block for a while (a power tool
// runs to its end, the switch pulses for a second), so both run on the blocking pool.
#pragma once

#include <string>
#include <string_view>

#include <boost/asio/thread_pool.hpp>

#include "shared/messages/server_message.h"
#include "src/base/error.h"
#include "src/base/runtime.h"
#include "src/net/agent_sender.h"

namespace vimo {

// Runs one power action: platform::perform_power_action unless a test gives another. A plain
// function, so that nothing with a destructor is handed to the coroutine.
using PowerActionRunner = Status (*)(PowerAction);

// Logs "executing power action", runs it and reports `power_action_result` with "ok", or with the
// error's whole chain as the message. Always succeeds; a closed queue drops the report.
Task<Status> handle_power_action(const server::PowerAction& command, const std::string& device_id, AgentSender& sender,
                                 boost::asio::thread_pool& blocking, PowerActionRunner run = {});

enum class MouseJigglerSwitch { NotThisCommand, Enable, Disable };

// NotThisCommand unless the kind is exactly "mouse_jiggler"; then Enable when the payload is an
// object whose "enabled" is the JSON true, Disable in every other case.
MouseJigglerSwitch parse_mouse_jiggler_command(std::string_view kind, const json::JsonValue& payload);

// Whether the command was the keep-awake switch; if so the service's jiggler has been switched
// (on the blocking pool, awaited) and nothing is reported.
Task<bool> handle_mouse_jiggler_command(const server::Command& command, boost::asio::thread_pool& blocking);

}  // namespace vimo
