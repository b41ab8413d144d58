// The server's remote-desktop commands, each handed to the session's remote-desktop feature
// (nothing is done when the session has none), with what it needs of the session: the device,
// the sender, the blocking pool and the session's ad-hoc support.
#pragma once

#include <memory>

#include "shared/messages/server_message.h"
#include "src/base/error.h"
#include "src/base/runtime.h"
#include "src/remote_desktop/remote_desktop_sessions.h"
#include "src/service/command_context.h"

namespace vimo {

// The session's remote-desktop feature; null when it has none.
std::shared_ptr<RemoteDesktopSessions> remote_desktop(CommandContext& ctx);

Task<Status> handle_remote_desktop_request(const server::RemoteDesktopRequest& request, CommandContext& ctx);
Task<Status> handle_remote_desktop_relay_request(const server::RemoteDesktopRelayRequest& request, CommandContext& ctx);
Task<Status> handle_remote_desktop_web_codecs_request(const server::RemoteDesktopWebCodecsRequest& request,
                                                      CommandContext& ctx);
Task<Status> handle_remote_desktop_ice(const server::RemoteDesktopIce& command, CommandContext& ctx);
Task<Status> handle_remote_desktop_close(const server::RemoteDesktopClose& command, CommandContext& ctx);
Task<Status> handle_remote_files_close(const server::RemoteFilesClose& command, CommandContext& ctx);
// Input, control, display selection, input blocking and the clipboard of a session.
Task<Status> handle_remote_desktop_command(const ServerMessage& command, CommandContext& ctx);

}  // namespace vimo
