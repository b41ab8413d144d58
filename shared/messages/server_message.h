// ServerMessage: the closed set of 42 commands the management server sends, one JSON object per
// WebSocket text frame (and per line on the remote-helper link), tagged by "type".
//
// Reading (`parse_server_message`): the tag may stand anywhere in the object; every other member
// is buffered, then the kind's members are read (unknown keys skipped, a repeated key refused, the
// first absent required member refused). A command may also be an array: the tag, then the kind's
// members in declaration order. Writing (`serialize_server_message`): compact JSON, the tag first,
// then the members in declaration order.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <variant>

#include "shared/json/describe.h"
#include "shared/json/error.h"
#include "shared/json/writer.h"
#include "shared/messages/server_device.h"
#include "shared/messages/server_discovery.h"
#include "shared/messages/server_file_transfer.h"
#include "shared/messages/server_remote_desktop.h"
#include "shared/messages/server_remote_files.h"
#include "shared/messages/server_session.h"

namespace vimo {

// The kinds in declaration order; the place of a kind is its index.
using ServerMessageKinds =
    std::variant<server::Welcome, server::Rejected, server::RemoteDesktopRequest, server::RemoteDesktopRelayRequest,
                 server::RemoteDesktopWebCodecsRequest, server::RemoteDesktopIce, server::RemoteDesktopClose,
                 server::Input, server::RemoteDesktopControl, server::RemoteDesktopSelectDisplay,
                 server::RemoteDesktopInput, server::InstallPackage, server::RunScript, server::NetworkDiscoveryStart,
                 server::NetworkDiscoveryCancel, server::Command, server::Config, server::Update, server::Uninstall,
                 server::SetInputBlocked, server::GetRemoteClipboard, server::FileTransferStart,
                 server::FileTransferChunk, server::FileTransferEnd, server::FileTransferRequest,
                 server::FileDownloadRequest, server::RemoteFilesRequest, server::RemoteFsList, server::RemoteFsMkdir,
                 server::RemoteFsDelete, server::SystemExplorerRequest, server::SystemExplorerAction,
                 server::RemoteFilesClose, server::PowerAction, server::WakeOnLan, server::RemoteDesktopLogsRequest,
                 server::TerminalRequest, server::TerminalInput, server::TerminalClose, server::TerminalResize,
                 server::TerminalChangeUser, server::UpgradeToPersistent>;

static_assert(std::variant_size_v<ServerMessageKinds> == 42);

namespace server {
constexpr auto json_union(const ServerMessageKinds*) {
  return json::tagged_union<ServerMessageKinds>("ServerMessage", "type");
}
}  // namespace server

// A command: the variant of the kinds, used as one (std::visit, std::get_if, index()). Its
// construction, copy, move and destruction are defined once, in server_message.cpp: each of them
// covers every kind, and a file that only passes commands on compiles none of that itself.
class ServerMessage : public ServerMessageKinds {
 public:
  // From one kind, or in place (std::in_place_type, std::in_place_index).
  using ServerMessageKinds::ServerMessageKinds;
  ServerMessage();
  explicit ServerMessage(ServerMessageKinds&& kinds) noexcept;
  ServerMessage(const ServerMessage& other);
  ServerMessage(ServerMessage&& other) noexcept;
  ServerMessage& operator=(const ServerMessage& other);
  ServerMessage& operator=(ServerMessage&& other) noexcept;
  ~ServerMessage();

  const ServerMessageKinds& kinds() const { return *this; }
};

// The diagnostic text form of a command (defined once, in server_message.cpp).
void append_text_form(std::string& out, const ServerMessage& message);

// The error of a failed read: its message and, for errors found while scanning the text, the line
// and column (`text()` gives "{message} at line {l} column {c}").
using JsonReadError = json::JsonError;

// Reads one command from the whole text of one frame or line.
json::JsonResult<ServerMessage> parse_server_message(std::string_view text);
// The same for a frame's text held by the caller, which a chunk's data may borrow instead of
// copying it (`json::SharedText`): the text stays alive while the command holds it.
json::JsonResult<ServerMessage> parse_server_message(const std::shared_ptr<const std::string>& text);

// Appends the compact JSON text of a command.
void serialize_server_message(const ServerMessage& message, json::JsonWriter& out);
void serialize_server_message(const ServerMessage& message, std::string& buffer);
// The compact JSON text of a command, from a buffer with room for 128 bytes.
std::string serialize_server_message(const ServerMessage& message);

// The place of the kind whose tag is exactly `tag`, or the "unknown variant" error listing the
// 42 tags in place order (no position).
json::JsonResult<std::size_t> server_message_tag(std::string_view tag);

// The wire tag of the command's kind.
std::string_view server_message_type(const ServerMessage& message);

// The diagnostic text form: `Welcome { device_id: "d", ... }`, with credentials, tokens and typed
// or copied text shown as "[REDACTED]".
std::string server_message_text(const ServerMessage& message);

}  // namespace vimo

// A command is a variant of its kinds to the standard's variant helpers too.
template <>
struct std::variant_size<vimo::ServerMessage> : std::variant_size<vimo::ServerMessageKinds> {};
template <std::size_t I>
struct std::variant_alternative<I, vimo::ServerMessage> : std::variant_alternative<I, vimo::ServerMessageKinds> {};
