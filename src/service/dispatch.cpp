#include "src/service/dispatch.h"

#include <variant>

#include <fmt/format.h>

#include "src/admin/maintenance_commands.h"
#include "src/logging/logging.h"
#include "src/service/device_commands.h"
#include "src/service/remote_desktop_commands.h"
#include "src/service/server_rejected.h"
#include "src/service/session_control.h"

namespace vimo {

namespace {

constexpr std::string_view kLogTarget = "vimo_agent::run";

Task<Status> welcome(const server::Welcome& command, CommandContext& ctx) {
  co_await spawn_blocking(ctx.blocking, [&] {
    handle_welcome(command, ctx.origin.config, ctx.origin.config_path, ctx.heartbeat, ctx.storage);
  });
  co_return Status();
}

Task<Status> rejected(const server::Rejected& command) { co_return server_rejected_error(command.reason); }

Task<Status> config(const server::Config& command, CommandContext& ctx) {
  handle_config(command, ctx.heartbeat);
  co_return Status();
}

Task<Status> upgrade_to_persistent(CommandContext& ctx) {
  co_await spawn_blocking(ctx.blocking,
                          [&] { handle_upgrade_to_persistent(ctx.adhoc_mode, ctx.origin.config_path, ctx.storage); });
  co_return Status();
}

Task<Status> operator_command(const server::Command& command, CommandContext& ctx) {
  Task<bool> switched = handle_mouse_jiggler_command(command, ctx.blocking);
  if (const bool handled = co_await std::move(switched); handled) co_return Status();
  log_noop_command(command);
  co_return Status();
}

// A kind whose handler this build does not have yet: logged and otherwise ignored.
Task<Status> log_unhandled(const ServerMessage& message) {
  VIMO_INFO(kLogTarget, "server command accepted; not handled by this build",
            log::dbg("type", server_message_type(message)));
  co_return Status();
}

// One arm per kind, in declaration order. Without a catch-all, a kind added to the catalogue
// and left out here does not compile.
struct Router {
  const ServerMessage& message;
  CommandContext& ctx;

  Task<Status> operator()(const server::Welcome& m) { return welcome(m, ctx); }
  Task<Status> operator()(const server::Rejected& m) { return rejected(m); }
  Task<Status> operator()(const server::RemoteDesktopRequest& m) { return handle_remote_desktop_request(m, ctx); }
  Task<Status> operator()(const server::RemoteDesktopRelayRequest& m) {
    return handle_remote_desktop_relay_request(m, ctx);
  }
  Task<Status> operator()(const server::RemoteDesktopWebCodecsRequest& m) {
    return handle_remote_desktop_web_codecs_request(m, ctx);
  }
  Task<Status> operator()(const server::RemoteDesktopIce& m) { return handle_remote_desktop_ice(m, ctx); }
  Task<Status> operator()(const server::RemoteDesktopClose& m) { return handle_remote_desktop_close(m, ctx); }
  Task<Status> operator()(const server::Input& m) { return handle_input(m, ctx); }
  Task<Status> operator()(const server::RemoteDesktopControl& m) { return handle_remote_desktop_control(m, ctx); }
  Task<Status> operator()(const server::RemoteDesktopSelectDisplay& m) {
    return handle_remote_desktop_select_display(m, ctx);
  }
  Task<Status> operator()(const server::RemoteDesktopInput& m) { return handle_remote_desktop_input(m, ctx); }
  Task<Status> operator()(const server::InstallPackage& m) {
    return handle_install_package(m, ctx.origin, ctx.sender, ctx.blocking);
  }
  Task<Status> operator()(const server::RunScript&) { return log_unhandled(message); }
  Task<Status> operator()(const server::NetworkDiscoveryStart&) { return log_unhandled(message); }
  Task<Status> operator()(const server::NetworkDiscoveryCancel&) { return log_unhandled(message); }
  Task<Status> operator()(const server::Command& m) { return operator_command(m, ctx); }
  Task<Status> operator()(const server::Config& m) { return config(m, ctx); }
  Task<Status> operator()(const server::Update& m) {
    return handle_update(m, ctx.origin, ctx.sender, ctx.self, ctx.blocking);
  }
  Task<Status> operator()(const server::Uninstall& m) {
    return handle_uninstall(m, ctx.origin, ctx.sender, ctx.self, ctx.blocking);
  }
  Task<Status> operator()(const server::SetInputBlocked& m) { return handle_set_input_blocked(m, ctx); }
  Task<Status> operator()(const server::GetRemoteClipboard& m) { return handle_get_remote_clipboard(m, ctx); }
  Task<Status> operator()(const server::FileTransferStart&) { return log_unhandled(message); }
  Task<Status> operator()(const server::FileTransferChunk&) { return log_unhandled(message); }
  Task<Status> operator()(const server::FileTransferEnd&) { return log_unhandled(message); }
  Task<Status> operator()(const server::FileTransferRequest&) { return log_unhandled(message); }
  Task<Status> operator()(const server::FileDownloadRequest&) { return log_unhandled(message); }
  Task<Status> operator()(const server::RemoteFilesRequest&) { return log_unhandled(message); }
  Task<Status> operator()(const server::RemoteFsList&) { return log_unhandled(message); }
  Task<Status> operator()(const server::RemoteFsMkdir&) { return log_unhandled(message); }
  Task<Status> operator()(const server::RemoteFsDelete&) { return log_unhandled(message); }
  Task<Status> operator()(const server::SystemExplorerRequest&) { return log_unhandled(message); }
  Task<Status> operator()(const server::SystemExplorerAction&) { return log_unhandled(message); }
  Task<Status> operator()(const server::RemoteFilesClose&) { return log_unhandled(message); }
  Task<Status> operator()(const server::PowerAction& m) {
    return handle_power_action(m, ctx.origin.config.device_id, ctx.sender, ctx.blocking);
  }
  Task<Status> operator()(const server::WakeOnLan& m) {
    return handle_wake_on_lan(m, ctx.origin.config.device_id, ctx.sender, ctx.blocking);
  }
  Task<Status> operator()(const server::RemoteDesktopLogsRequest&) { return log_unhandled(message); }
  Task<Status> operator()(const server::TerminalRequest&) { return log_unhandled(message); }
  Task<Status> operator()(const server::TerminalInput&) { return log_unhandled(message); }
  Task<Status> operator()(const server::TerminalClose&) { return log_unhandled(message); }
  Task<Status> operator()(const server::TerminalResize&) { return log_unhandled(message); }
  Task<Status> operator()(const server::TerminalChangeUser&) { return log_unhandled(message); }
  Task<Status> operator()(const server::UpgradeToPersistent&) { return upgrade_to_persistent(ctx); }
};
static_assert(std::variant_size_v<ServerMessage> == 42, "one arm per command kind");

}  // namespace

std::string logged_payload_text(const json::JsonValue& payload) {
  std::string text = payload.to_string();
  if (text.size() <= kLoggedPayloadLimit) return text;
  std::size_t cut = kLoggedPayloadLimit;
  // Back to the start of a character.
  while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
  text.resize(cut);
  text += "...";
  return text;
}

void log_noop_command(const server::Command& command) {
  VIMO_INFO(kLogTarget, "received command (no-op)", log::dbg("id", command.id), log::dbg("kind", command.kind),
            log::disp("payload", logged_payload_text(command.payload)));
}

Task<Status> handle_server_message(ServerFrame frame, CommandContext& context) {
  switch (frame.kind) {
    case ServerFrame::Kind::Close:
      VIMO_INFO(kLogTarget, "server closed connection");
      co_return Status();
    case ServerFrame::Kind::Text:
      break;
    default:
      co_return Status();
  }
  auto parsed = parse_server_message(frame.payload);
  if (!parsed.ok()) {
    co_return AgentError::from_source(parsed.error().text())
        .context(fmt::format("parsing server message ({} bytes)", frame.payload.size()));
  }
  const ServerMessage& message = *parsed;
  Task<Status> arm = std::visit(Router{message, context}, message);
  co_return co_await std::move(arm);
}

}  // namespace vimo
