// The server's remote-desktop requests and the commands of running remote-desktop sessions. A
// request starts a remote helper for the session (as a task of its own); the commands go to the
// session's helper, or, while its start runs, are parked for it.
#pragma once

#include "shared/messages/server_message.h"
#include "src/base/error.h"
#include "src/base/runtime.h"
#include "src/service/command_context.h"

namespace vimo {

Task<Status> handle_remote_desktop_request(const server::RemoteDesktopRequest& request, CommandContext& ctx);
Task<Status> handle_remote_desktop_relay_request(const server::RemoteDesktopRelayRequest& request, CommandContext& ctx);
Task<Status> handle_remote_desktop_web_codecs_request(const server::RemoteDesktopWebCodecsRequest& request,
                                                      CommandContext& ctx);

Task<Status> handle_remote_desktop_ice(const server::RemoteDesktopIce& command, CommandContext& ctx);
Task<Status> handle_remote_desktop_close(const server::RemoteDesktopClose& command, CommandContext& ctx);
Task<Status> handle_input(const server::Input& command, CommandContext& ctx);
Task<Status> handle_remote_desktop_control(const server::RemoteDesktopControl& command, CommandContext& ctx);
Task<Status> handle_remote_desktop_select_display(const server::RemoteDesktopSelectDisplay& command,
                                                  CommandContext& ctx);
Task<Status> handle_remote_desktop_input(const server::RemoteDesktopInput& command, CommandContext& ctx);
Task<Status> handle_set_input_blocked(const server::SetInputBlocked& command, CommandContext& ctx);
Task<Status> handle_get_remote_clipboard(const server::GetRemoteClipboard& command, CommandContext& ctx);

}  // namespace vimo
