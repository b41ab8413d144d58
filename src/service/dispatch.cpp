#include "src/service/dispatch.h"

#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include <boost/asio/this_coro.hpp>
#include <fmt/format.h>

#include "shared/messages/text_forms.h"
#include "src/admin/explorer.h"
#include "src/admin/file_transfer.h"
#include "src/admin/file_transfer_state.h"
#include "src/admin/log_bundle.h"
#include "src/admin/maintenance_commands.h"
#include "src/admin/patch_commands.h"
#include "src/admin/script_exec.h"
#include "src/admin/update_command.h"
#include "src/base/async_sync.h"
#include "src/logging/logging.h"
#include "src/logging/run_log_target.h"
#include "src/logging/server_text.h"
#include "src/service/device_commands.h"
#include "src/service/discovery_jobs.h"
#include "src/service/handle_command.h"
#include "src/service/helper_file_commands.h"
#include "src/service/remote_desktop_commands.h"
#include "src/service/secret_frames.h"
#include "src/service/server_rejected.h"
#include "src/service/session_control.h"
#include "src/service/terminal_sessions.h"

namespace vimo {

namespace {

constexpr std::string_view kLogTarget = kRunLogTarget;

// How long the dispatcher waits for a command that runs as a task of its own because its work
// waits on the blocking pool (a file save, a system tool, a log bundle). A quick one has ended by
// then, so the commands after it see what it did; one held up by a hung disk or tool goes on
// alone while the session reads, dispatches and beats.
constexpr auto kOwnTaskWait = std::chrono::milliseconds(500);

Task<Status> run_as_own_task(Task<void> body) {
  auto ex = co_await boost::asio::this_coro::executor;
  TaskHandle handle = TaskHandle::spawn(ex, std::move(body));
  const bool ended = co_await handle.wait_for(kOwnTaskWait);
  (void)ended;
  co_return Status();
}

// A command whose arm reports through the sender, with copies of what the arm needs: the task may
// outlive the session. `arm` is called with the copies and the pool.
template <typename Command, typename Arm>
Task<void> reporting_task(Command command, std::string device_id, AgentSender sender,
                          boost::asio::thread_pool& blocking, Arm arm) {
  Task<Status> body = arm(command, device_id, sender, blocking);
  Status done = co_await std::move(body);
  (void)done;
}

template <typename Command, typename Arm>
Task<Status> start_reporting(const Command& command, CommandContext& ctx, Arm arm) {
  Command copy = command;
  std::string device_id = ctx.origin.config.device_id;
  AgentSender sender = ctx.sender;
  Task<void> body =
      reporting_task(std::move(copy), std::move(device_id), std::move(sender), ctx.blocking, std::move(arm));
  co_return co_await run_as_own_task(std::move(body));
}

// The arms that run as tasks of their own, with their options' defaults.
Task<Status> handle_system_explorer_request_arm(const server::SystemExplorerRequest& command,
                                                const std::string& device_id, AgentSender& sender,
                                                boost::asio::thread_pool& blocking) {
  return handle_system_explorer_request(command, device_id, sender, blocking);
}

Task<Status> handle_system_explorer_action_arm(const server::SystemExplorerAction& command,
                                               const std::string& device_id, AgentSender& sender,
                                               boost::asio::thread_pool& blocking) {
  return handle_system_explorer_action(command, device_id, sender, blocking);
}

Task<Status> handle_power_action_arm(const server::PowerAction& command, const std::string& device_id,
                                     AgentSender& sender, boost::asio::thread_pool& blocking) {
  return handle_power_action(command, device_id, sender, blocking);
}

Task<Status> handle_wake_on_lan_arm(const server::WakeOnLan& command, const std::string& device_id, AgentSender& sender,
                                    boost::asio::thread_pool& blocking) {
  return handle_wake_on_lan(command, device_id, sender, blocking);
}

Task<Status> handle_logs_request_arm(const server::RemoteDesktopLogsRequest& command, const std::string& device_id,
                                     AgentSender& sender, boost::asio::thread_pool& blocking) {
  return handle_logs_request(command, device_id, sender, blocking);
}

Task<void> store_fallbacks_task(AgentConfig config, std::filesystem::path config_path, std::vector<std::string> urls,
                                ConfigStorageOptions storage, boost::asio::thread_pool& blocking) {
  co_await spawn_blocking(blocking, [&] { store_fallback_server_urls(config, config_path, urls, storage); });
}

// The heartbeat's period is the session's own and is set here at once; the fallback list is
// saved by a task of its own.
Task<Status> welcome(const server::Welcome& command, CommandContext& ctx) {
  VIMO_INFO(kLogTarget, "server welcomed us", log::server_dbg("device_id", command.device_id),
            log::dbg("heartbeat_interval_secs", command.heartbeat_interval_secs));
  set_heartbeat_interval(ctx.heartbeat, command.heartbeat_interval_secs);
  Task<void> body =
      store_fallbacks_task(ctx.origin.config, ctx.origin.config_path, command.fallback_urls, ctx.storage, ctx.blocking);
  co_return co_await run_as_own_task(std::move(body));
}

Task<Status> rejected(const server::Rejected& command) { co_return server_rejected_error(command.reason); }

Task<Status> config(const server::Config& command, CommandContext& ctx) {
  handle_config(command, ctx.heartbeat);
  co_return Status();
}

Task<void> upgrade_file_task(std::filesystem::path config_path, ConfigStorageOptions storage,
                             boost::asio::thread_pool& blocking) {
  // The session's flag is cleared by the dispatcher; the task clears only its own copy.
  std::atomic<bool> task_flag{false};
  co_await spawn_blocking(blocking, [&] { handle_upgrade_to_persistent(task_flag, config_path, storage); });
}

Task<Status> upgrade_to_persistent(CommandContext& ctx) {
  ctx.adhoc_mode.store(false, std::memory_order_relaxed);
  Task<void> body = upgrade_file_task(ctx.origin.config_path, ctx.storage, ctx.blocking);
  co_return co_await run_as_own_task(std::move(body));
}

Task<Status> start_network_discovery(const server::NetworkDiscoveryStart& command, CommandContext& ctx) {
  if (auto jobs = ctx.features.find<DiscoveryJobs>()) {
    co_await jobs->start(command, ctx.origin.server_url, ctx.sender, ctx.blocking);
  }
  co_return Status();
}

Task<Status> cancel_network_discovery(const server::NetworkDiscoveryCancel& command, CommandContext& ctx) {
  if (auto jobs = ctx.features.find<DiscoveryJobs>()) co_await jobs->cancel(command);
  co_return Status();
}

files::FileCommandScope file_scope(CommandContext& ctx) {
  return files::FileCommandScope{ctx.origin.config.device_id, ctx.sender, ctx.blocking};
}

// A file command of a helper-served session goes to that helper unchanged (answered with its
// failure when the helper's link would not take it); otherwise its task starts here, with copies
// of what it needs, and runs on its own.
template <typename Command>
Task<Status> forward_or_start(const Command& command, const ServerMessage& message, CommandContext& ctx,
                              Task<void> (*task)(files::FileCommandScope, Command)) {
  if (auto sessions = remote_desktop(ctx)) {
    std::string session_id = command.session_id;
    ServerMessage forwarded = message;
    const Forwarded sent = co_await sessions->forward(std::move(session_id), std::move(forwarded), Overflow::Wait);
    if (sent == Forwarded::Dropped) {
      (void)co_await ctx.sender.send(undelivered_file_command(ctx.origin.config.device_id, command));
    }
    if (sent != Forwarded::NoHelper) co_return Status();
  }
  files::FileCommandScope scope = file_scope(ctx);
  Command copy = command;
  Task<void> body = task(std::move(scope), std::move(copy));
  auto ex = co_await boost::asio::this_coro::executor;
  TaskHandle::spawn(ex, std::move(body));
  co_return Status();
}

// The command is the parsed message's own, handed over: a chunk's data goes on without a copy.
template <typename Command>
Task<Status> chunked_upload(Command command, CommandContext& ctx,
                            Task<void> (*step)(files::FileCommandScope, FileTransfers&, Command)) {
  auto transfers = ctx.features.find<FileTransfers>();
  if (!transfers) co_return Status();
  files::FileCommandScope scope = file_scope(ctx);
  Task<void> body = step(std::move(scope), *transfers, std::move(command));
  co_await std::move(body);
  co_return Status();
}

Task<Status> file_transfer_start(const server::FileTransferStart& command, CommandContext& ctx) {
  auto transfers = ctx.features.find<FileTransfers>();
  if (!transfers) co_return Status();
  auto sessions = remote_desktop(ctx);
  const bool helper_session = sessions && sessions->serves(command.session_id);
  files::FileCommandScope scope = file_scope(ctx);
  server::FileTransferStart copy = command;
  co_await files::handle_file_transfer_start(std::move(scope), *transfers, helper_session, std::move(copy));
  co_return Status();
}

Task<Status> remote_files_request(const server::RemoteFilesRequest& command, CommandContext& ctx) {
  AgentMessage roots = files::remote_fs_roots_result(ctx.origin.config.device_id, command.session_id);
  (void)co_await ctx.sender.send(std::move(roots));
  co_return Status();
}

// What a package download keeps of its session: the task outlives the command's handling and
// may outlive the session.
struct PackageOrigin {
  AgentConfig config;
  std::filesystem::path config_path;
  std::string server_url;
};

Task<void> install_package_task(std::shared_ptr<const PackageOrigin> kept, server::InstallPackage command,
                                AgentSender sender, boost::asio::thread_pool& blocking) {
  const SessionOrigin origin{kept->config, kept->config_path, kept->server_url};
  MaintenanceOptions options;  // named: see the note at `spawn_blocking`
  Status done = co_await handle_install_package(command, origin, sender, blocking, options);
  (void)done;
}

// The download may take minutes, so it runs as a task of its own and the session's other
// commands and heartbeats go on meanwhile.
Task<Status> install_package(const server::InstallPackage& command, CommandContext& ctx) {
  auto kept = std::make_shared<const PackageOrigin>(
      PackageOrigin{ctx.origin.config, ctx.origin.config_path, ctx.origin.server_url});
  server::InstallPackage copy = command;
  AgentSender sender = ctx.sender;
  Task<void> body = install_package_task(std::move(kept), std::move(copy), std::move(sender), ctx.blocking);
  auto ex = co_await boost::asio::this_coro::executor;
  TaskHandle::spawn(ex, std::move(body));
  co_return Status();
}

Task<void> update_task(std::shared_ptr<const PackageOrigin> kept, server::Update command, AgentSender sender,
                       SelfMaintenance& self, boost::asio::thread_pool& blocking) {
  // One update at a time, each with its reports in order: a second waits for the first to end.
  AsyncMutex::Guard turn = co_await update::update_turn().lock();
  const SessionOrigin origin{kept->config, kept->config_path, kept->server_url};
  MaintenanceOptions options;  // named: see the note at `spawn_blocking`
  Status done = co_await handle_update(command, origin, sender, self, blocking, options);
  (void)done;
}

// The download may take minutes too; the service's self-maintenance lives as long as the run loop.
Task<Status> start_update(const server::Update& command, CommandContext& ctx) {
  auto kept = std::make_shared<const PackageOrigin>(
      PackageOrigin{ctx.origin.config, ctx.origin.config_path, ctx.origin.server_url});
  server::Update copy = command;
  AgentSender sender = ctx.sender;
  Task<void> body = update_task(std::move(kept), std::move(copy), std::move(sender), ctx.self, ctx.blocking);
  auto ex = co_await boost::asio::this_coro::executor;
  TaskHandle::spawn(ex, std::move(body));
  co_return Status();
}

// One arm per kind, in declaration order. Without a catch-all, a kind added to the catalogue
// and left out here does not compile.
// The message is the parsed one, which lives until its arm has ended; an arm may take what it
// carries.
struct Router {
  ServerMessage& message;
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
  Task<Status> operator()(const server::Input&) { return handle_remote_desktop_command(message, ctx); }
  Task<Status> operator()(const server::RemoteDesktopControl&) { return handle_remote_desktop_command(message, ctx); }
  Task<Status> operator()(const server::RemoteDesktopSelectDisplay&) {
    return handle_remote_desktop_command(message, ctx);
  }
  Task<Status> operator()(const server::RemoteDesktopInput&) { return handle_remote_desktop_command(message, ctx); }
  Task<Status> operator()(const server::InstallPackage& m) { return install_package(m, ctx); }
  Task<Status> operator()(const server::RunScript& m) { return start_script_step(m, ctx.sender, ctx.blocking); }
  Task<Status> operator()(const server::NetworkDiscoveryStart& m) { return start_network_discovery(m, ctx); }
  Task<Status> operator()(const server::NetworkDiscoveryCancel& m) { return cancel_network_discovery(m, ctx); }
  Task<Status> operator()(const server::Command& m) { return handle_command(m, ctx); }
  Task<Status> operator()(const server::Config& m) { return config(m, ctx); }
  Task<Status> operator()(const server::Update& m) { return start_update(m, ctx); }
  Task<Status> operator()(const server::Uninstall& m) {
    return handle_uninstall(m, ctx.origin, ctx.sender, ctx.self, ctx.blocking);
  }
  Task<Status> operator()(const server::SetInputBlocked&) { return handle_remote_desktop_command(message, ctx); }
  Task<Status> operator()(const server::GetRemoteClipboard&) { return handle_remote_desktop_command(message, ctx); }
  Task<Status> operator()(const server::FileTransferStart& m) { return file_transfer_start(m, ctx); }
  Task<Status> operator()(server::FileTransferChunk& m) {
    return chunked_upload(std::move(m), ctx, &files::handle_file_transfer_chunk);
  }
  Task<Status> operator()(server::FileTransferEnd& m) {
    return chunked_upload(std::move(m), ctx, &files::handle_file_transfer_end);
  }
  Task<Status> operator()(const server::FileTransferRequest& m) {
    return forward_or_start(m, message, ctx, &files::handle_file_upload_request);
  }
  Task<Status> operator()(const server::FileDownloadRequest& m) {
    return forward_or_start(m, message, ctx, &files::handle_file_download_request);
  }
  Task<Status> operator()(const server::RemoteFilesRequest& m) { return remote_files_request(m, ctx); }
  Task<Status> operator()(const server::RemoteFsList& m) {
    return forward_or_start(m, message, ctx, &files::handle_remote_fs_list);
  }
  Task<Status> operator()(const server::RemoteFsMkdir& m) {
    return forward_or_start(m, message, ctx, &files::handle_remote_fs_mkdir);
  }
  Task<Status> operator()(const server::RemoteFsDelete& m) {
    return forward_or_start(m, message, ctx, &files::handle_remote_fs_delete);
  }
  Task<Status> operator()(const server::SystemExplorerRequest& m) {
    return start_reporting(m, ctx, &handle_system_explorer_request_arm);
  }
  Task<Status> operator()(const server::SystemExplorerAction& m) {
    return start_reporting(m, ctx, &handle_system_explorer_action_arm);
  }
  Task<Status> operator()(const server::RemoteFilesClose& m) { return handle_remote_files_close(m, ctx); }
  Task<Status> operator()(const server::PowerAction& m) { return start_reporting(m, ctx, &handle_power_action_arm); }
  Task<Status> operator()(const server::WakeOnLan& m) { return start_reporting(m, ctx, &handle_wake_on_lan_arm); }
  Task<Status> operator()(const server::RemoteDesktopLogsRequest& m) {
    return start_reporting(m, ctx, &handle_logs_request_arm);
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
  return log::clip_text(text::text_form(payload), kLoggedPayloadLimit);
}

void log_noop_command(const server::Command& command) {
  VIMO_INFO_LIMITED(kLogTarget, "received command (no-op)", log::dbg("id", command.id), log::dbg("kind", command.kind),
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
  // Held shared, so that a chunk's data is read as a slice of the frame rather than copied.
  const auto received = std::make_shared<ReceivedText>(std::move(frame.payload));
  const std::shared_ptr<const std::string> text(received, &received->text);
  auto parsed = parse_server_message(text);
  received->secret = !parsed.ok() || carries_secrets(*parsed);  // a broken one may hold a secret too
  if (!parsed.ok()) {
    co_return AgentError::from_source(parsed.error().text())
        .context(fmt::format("parsing server message ({} bytes)", text->size()));
  }
  ServerMessage& message = *parsed;
  Task<Status> arm = std::visit(Router{message, context}, message);
  co_return co_await std::move(arm);
}

}  // namespace vimo
