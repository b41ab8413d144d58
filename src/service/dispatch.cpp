#include "src/service/dispatch.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <fmt/format.h>

#include <variant>

#include "src/logging/logging.h"
#include "src/admin/maintenance_commands.h"
#include "src/service/session_control.h"

namespace vimo {

namespace {

constexpr std::string_view kLogTarget = "vimo_agent::run";

template <typename F>
Task<void> run_step(F& step) {
  step();
  co_return;
}

// Runs a step that touches files on the blocking pool while the session waits (inline without
// a pool).
template <typename F>
Task<void> blocking_step(boost::asio::thread_pool* pool, F& step) {
  if (pool == nullptr) {
    step();
    co_return;
  }
  co_await boost::asio::co_spawn(pool->get_executor(), run_step<F>(step), boost::asio::use_awaitable);
}

const ConfigStorageOptions& storage_of(const DispatchContext& ctx) {
  static const ConfigStorageOptions defaults;
  return ctx.storage != nullptr ? *ctx.storage : defaults;
}

Task<Status> welcome(const server::Welcome& command, DispatchContext& ctx) {
  SessionControl control{ctx.config, ctx.config_path, *ctx.registries.adhoc_mode, ctx.heartbeat, storage_of(ctx)};
  auto step = [&] { handle_welcome(command, control); };
  co_await blocking_step(ctx.blocking, step);
  co_return Status();
}

Task<Status> rejected(const server::Rejected& command) { co_return server_rejected_error(command.reason); }

Task<Status> config(const server::Config& command, DispatchContext& ctx) {
  handle_config(command, ctx.heartbeat);
  co_return Status();
}

Task<Status> upgrade_to_persistent(DispatchContext& ctx) {
  auto step = [&] { handle_upgrade_to_persistent(*ctx.registries.adhoc_mode, ctx.config_path, storage_of(ctx)); };
  co_await blocking_step(ctx.blocking, step);
  co_return Status();
}

Task<Status> operator_command(const server::Command& command) {
  log_noop_command(command);
  co_return Status();
}

MaintenanceContext maintenance(DispatchContext& ctx) {
  return {ctx.config, ctx.server_url, ctx.config_path, ctx.sender, ctx.services, ctx.blocking};
}

// A kind whose handler this build does not have yet: accepted and logged.
Task<Status> accept(const ServerMessage& message) {
  VIMO_INFO(kLogTarget, "server command accepted; not handled by this build",
            log::dbg("type", server_message_type(message)));
  co_return Status();
}

// One arm per kind, in declaration order. Without a catch-all, a kind added to the catalogue
// and left out here does not compile.
struct Router {
  const ServerMessage& message;
  DispatchContext& ctx;

  Task<Status> operator()(const server::Welcome& m) { return welcome(m, ctx); }
  Task<Status> operator()(const server::Rejected& m) { return rejected(m); }
  Task<Status> operator()(const server::RemoteDesktopRequest&) { return accept(message); }
  Task<Status> operator()(const server::RemoteDesktopRelayRequest&) { return accept(message); }
  Task<Status> operator()(const server::RemoteDesktopWebCodecsRequest&) { return accept(message); }
  Task<Status> operator()(const server::RemoteDesktopIce&) { return accept(message); }
  Task<Status> operator()(const server::RemoteDesktopClose&) { return accept(message); }
  Task<Status> operator()(const server::Input&) { return accept(message); }
  Task<Status> operator()(const server::RemoteDesktopControl&) { return accept(message); }
  Task<Status> operator()(const server::RemoteDesktopSelectDisplay&) { return accept(message); }
  Task<Status> operator()(const server::RemoteDesktopInput&) { return accept(message); }
  Task<Status> operator()(const server::InstallPackage& m) { return handle_install_package(m, maintenance(ctx)); }
  Task<Status> operator()(const server::RunScript&) { return accept(message); }
  Task<Status> operator()(const server::NetworkDiscoveryStart&) { return accept(message); }
  Task<Status> operator()(const server::NetworkDiscoveryCancel&) { return accept(message); }
  Task<Status> operator()(const server::Command& m) { return operator_command(m); }
  Task<Status> operator()(const server::Config& m) { return config(m, ctx); }
  Task<Status> operator()(const server::Update& m) { return handle_update(m, maintenance(ctx)); }
  Task<Status> operator()(const server::Uninstall& m) { return handle_uninstall(m, maintenance(ctx)); }
  Task<Status> operator()(const server::SetInputBlocked&) { return accept(message); }
  Task<Status> operator()(const server::GetRemoteClipboard&) { return accept(message); }
  Task<Status> operator()(const server::FileTransferStart&) { return accept(message); }
  Task<Status> operator()(const server::FileTransferChunk&) { return accept(message); }
  Task<Status> operator()(const server::FileTransferEnd&) { return accept(message); }
  Task<Status> operator()(const server::FileTransferRequest&) { return accept(message); }
  Task<Status> operator()(const server::FileDownloadRequest&) { return accept(message); }
  Task<Status> operator()(const server::RemoteFilesRequest&) { return accept(message); }
  Task<Status> operator()(const server::RemoteFsList&) { return accept(message); }
  Task<Status> operator()(const server::RemoteFsMkdir&) { return accept(message); }
  Task<Status> operator()(const server::RemoteFsDelete&) { return accept(message); }
  Task<Status> operator()(const server::SystemExplorerRequest&) { return accept(message); }
  Task<Status> operator()(const server::SystemExplorerAction&) { return accept(message); }
  Task<Status> operator()(const server::RemoteFilesClose&) { return accept(message); }
  Task<Status> operator()(const server::PowerAction&) { return accept(message); }
  Task<Status> operator()(const server::WakeOnLan& m) { return handle_wake_on_lan(m, maintenance(ctx)); }
  Task<Status> operator()(const server::RemoteDesktopLogsRequest&) { return accept(message); }
  Task<Status> operator()(const server::TerminalRequest&) { return accept(message); }
  Task<Status> operator()(const server::TerminalInput&) { return accept(message); }
  Task<Status> operator()(const server::TerminalClose&) { return accept(message); }
  Task<Status> operator()(const server::TerminalResize&) { return accept(message); }
  Task<Status> operator()(const server::TerminalChangeUser&) { return accept(message); }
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

Task<Status> handle_server_message(ServerFrame frame, DispatchContext& context) {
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
