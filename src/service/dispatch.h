// The dispatcher of server frames: turns one frame into a command and carries it out, or starts
// the task that does. The session calls it for every frame and waits for it.
#pragma once

#include <cstddef>
#include <string>

#include "shared/messages/server_message.h"
#include "src/base/error.h"
#include "src/base/runtime.h"
#include "src/net/server_connection.h"
#include "src/service/command_context.h"

namespace vimo {

// Success, or one of two errors: the parse error of a text frame (context "parsing server
// message ({} bytes)"), or the server's rejection (an error carrying `ServerRejected`).
Task<Status> handle_server_message(ServerFrame frame, CommandContext& context);

// At most this many bytes of an operator command's payload go into the log.
inline constexpr std::size_t kLoggedPayloadLimit = 512;

// The diagnostic text form of a payload (`Object {"k": Number(1)}`), cut to `kLoggedPayloadLimit` bytes at a character
// boundary and then marked with "..." when it is longer.
std::string logged_payload_text(const json::JsonValue& payload);

// The line of an operator command this build does nothing with: "received command (no-op)" with
// its id, kind and (cut) payload.
void log_noop_command(const server::Command& command);

}  // namespace vimo
