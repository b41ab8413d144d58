#include "src/service/dispatch.h"

#include <variant>

#include <boost/asio/this_coro.hpp>
#include <fmt/format.h>

#include "src/admin/explorer.h"
#include "src/admin/log_bundle.h"
#include "src/admin/maintenance_commands.h"
#include "src/admin/patch_commands.h"
#include "src/admin/script_exec.h"
#include "src/logging/logging.h"
#include "src/logging/server_text.h"
#include "src/service/device_commands.h"
#include "src/service/discovery_jobs.h"
#include "src/service/handle_command.h"
#include "src/service/server_rejected.h"
#include "src/service/session_control.h"
#include "src/service/terminal_sessions.h"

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

Task<Status> start_discovery(const server::NetworkDiscoveryStart& command, CommandContext& ctx) {
  if (auto jobs = ctx.features.find<DiscoveryJobs>()) {
    co_await jobs->start(command, ctx.origin.server_url, ctx.sender, ctx.blocking);
  }
  co_return Status();
}

Task<Status> cancel_discovery(const server::NetworkDiscoveryCancel& command, CommandContext& ctx) {
  if (auto jobs = ctx.features.find<DiscoveryJobs>()) co_await jobs->cancel(command);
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
  Task<Status> operator()(const server::RemoteDesktopRequest&) { return log_unhandled(message); }
  Task<Status> operator()(const server::RemoteDesktopRelayRequest&) { return log_unhandled(message); }
  Task<Status> operator()(const server::RemoteDesktopWebCodecsRequest&) { return log_unhandled(message); }
  Task<Status> operator()(const server::RemoteDesktopIce&) { return log_unhandled(message); }
  Task<Status> operator()(const server::RemoteDesktopClose&) { return log_unhandled(message); }
  Task<Status> operator()(const server::Input&) { return log_unhandled(message); }
  Task<Status> operator()(const server::RemoteDesktopControl&) { return log_unhandled(message); }
  Task<Status> operator()(const server::RemoteDesktopSelectDisplay&) { return log_unhandled(message); }
  Task<Status> operator()(const server::RemoteDesktopInput&) { return log_unhandled(message); }
  Task<Status> operator()(const server::InstallPackage& m) {
    return handle_install_package(m, ctx.origin, ctx.sender, ctx.blocking);
  }
  Task<Status> operator()(const server::RunScript& m) { return start_script_step(m, ctx.sender, ctx.blocking); }
  Task<Status> operator()(const server::NetworkDiscoveryStart& m) { return start_discovery(m, ctx); }
  Task<Status> operator()(const server::NetworkDiscoveryCancel& m) { return cancel_discovery(m, ctx); }
  Task<Status> operator()(const server::Command& m) { return handle_command(m, ctx); }
  Task<Status> operator()(const server::Config& m) { return config(m, ctx); }
  Task<Status> operator()(const server::Update& m) {
    return handle_update(m, ctx.origin, ctx.sender, ctx.self, ctx.blocking);
  }
  Task<Status> operator()(const server::Uninstall& m) {
    return handle_uninstall(m, ctx.origin, ctx.sender, ctx.self, ctx.blocking);
  }
  Task<Status> operator()(const server::SetInputBlocked&) { return log_unhandled(message); }
  Task<Status> operator()(const server::GetRemoteClipboard&) { return log_unhandled(message); }
  Task<Status> operator()(const server::FileTransferStart&) { return log_unhandled(message); }
  Task<Status> operator()(const server::FileTransferChunk&) { return log_unhandled(message); }
  Task<Status> operator()(const server::FileTransferEnd&) { return log_unhandled(message); }
  Task<Status> operator()(const server::FileTransferRequest&) { return log_unhandled(message); }
  Task<Status> operator()(const server::FileDownloadRequest&) { return log_unhandled(message); }
  Task<Status> operator()(const server::RemoteFilesRequest&) { return log_unhandled(message); }
  Task<Status> operator()(const server::RemoteFsList&) { return log_unhandled(message); }
  Task<Status> operator()(const server::RemoteFsMkdir&) { return log_unhandled(message); }
  Task<Status> operator()(const server::RemoteFsDelete&) { return log_unhandled(message); }
  Task<Status> operator()(const server::SystemExplorerRequest& m) {
    return handle_system_explorer_request(m, ctx.origin.config.device_id, ctx.sender, ctx.blocking);
  }
  Task<Status> operator()(const server::SystemExplorerAction& m) {
    return handle_system_explorer_action(m, ctx.origin.config.device_id, ctx.sender, ctx.blocking);
  }
  Task<Status> operator()(const server::RemoteFilesClose&) { return log_unhandled(message); }
  Task<Status> operator()(const server::PowerAction& m) {
    return handle_power_action(m, ctx.origin.config.device_id, ctx.sender, ctx.blocking);
  }
  Task<Status> operator()(const server::WakeOnLan& m) {
    return handle_wake_on_lan(m, ctx.origin.config.device_id, ctx.sender, ctx.blocking);
  }
  Task<Status> operator()(const server::RemoteDesktopLogsRequest& m) {
    return handle_logs_request(m, ctx.origin.config.device_id, ctx.sender, ctx.blocking);
  }
  Task<Status> operator()(const server::TerminalRequest& m) { return handle_terminal_request(m, ctx); }
  Task<Status> operator()(const server::TerminalInput& m) { return handle_terminal_input(m, ctx); }
  Task<Status> operator()(const server::TerminalClose& m) { return handle_terminal_close(m, ctx); }
  Task<Status> operator()(const server::TerminalResize& m) { return handle_terminal_resize(m, ctx); }
  Task<Status> operator()(const server::TerminalChangeUser& m) { return handle_terminal_change_user(m, ctx); }
  Task<Status> operator()(const server::UpgradeToPersistent&) { return upgrade_to_persistent(ctx); }
};
static_assert(std::variant_size_v<ServerMessage> == 42, "one arm per command kind");

}  // namespace

std::string logged_payload_text(const json::JsonValue& payload) {
  return log::clip_text(payload.to_string(), kLoggedPayloadLimit);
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
