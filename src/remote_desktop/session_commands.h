// The rules of the server's remote-desktop commands before they reach a helper: what a request
// is made into for its helper's first line (and what it logs on the way), and, for the commands of
// a running session, which session they are for, how a full link treats them and what they say
// when no helper serves their session.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <variant>

#include "shared/messages/server_message.h"
#include "src/base/error.h"
#include "src/platform/macos/displays.h"
#include "src/remote_desktop/helper_launcher.h"

namespace vimo {

using RemoteDesktopStartRequest = std::variant<server::RemoteDesktopRequest, server::RemoteDesktopRelayRequest,
                                               server::RemoteDesktopWebCodecsRequest>;

// The request's session id and operator name.
const std::string& request_session(const RemoteDesktopStartRequest& request);
const std::optional<std::string>& request_operator(const RemoteDesktopStartRequest& request);

// A zero target size becomes the safe startup size (with a warning); the operator name is not
// handed on and the capture backend is "auto". Fills the launch's session, transport and first line.
void prepare_launch(RemoteDesktopStartRequest request, HelperLaunch& launch);

// The error line of a start that failed, as its transport words it.
void log_start_failure(HelperTransport transport, const std::string& session_id, const AgentError& failure);

// The session's bound: the longest anything of a remote-desktop session waits for room in a queue
// towards a peer (a helper's link, the outgoing queue) before what it would queue is dropped.
inline constexpr std::chrono::seconds kSessionSendLimit{5};

// How a helper's outbox treats a command for the helper (see `HelperOutbox`).
enum class Overflow {
  Drop,  // superseded by the next one: a later one replaces it while it is still queued (pointer moves)
  Wait,  // kept in order: refused, with a warning, only past the bound of the helper's outbox
};

// How one command of a running session goes to its helper.
struct SessionCommand {
  std::string session_id;
  Overflow overflow = Overflow::Wait;
};

// For input, control, display selection, input blocking and the clipboard: the session and the
// overflow rule; none for any other kind, and for a batch of no input events (nothing to hand on).
// Logs what the command says before it is handed on (a codec change asked for mid-session).
std::optional<SessionCommand> session_command(const ServerMessage& command);

// What the command says when no helper serves its session (by kind; most say nothing).
void log_unknown_session(const ServerMessage& command);

// What a display selection no helper serves found of its display: its rectangle, or none.
void log_display_lookup(const server::RemoteDesktopSelectDisplay& select,
                        const std::optional<platform::DisplayRect>& rect);

}  // namespace vimo
