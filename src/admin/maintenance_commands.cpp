#include "src/admin/maintenance_commands.h"

#include <optional>
#include <utility>

#include <fmt/format.h>

#include "shared/messages/agent_message.h"
#include "src/admin/update_command.h"
#include "src/base/async_sync.h"
#include "src/config/server_urls.h"
#include "src/lifecycle/uninstall.h"
#include "src/logging/logging.h"
#include "src/logging/run_log_target.h"
#include "src/logging/server_text.h"
#include "src/net/download_url.h"
#include "src/net/wake_on_lan.h"
#include "src/platform/network_interfaces.h"

namespace vimo {

namespace {

constexpr std::string_view kPackageLaunched = "package launched successfully";

// A download URL of the server's, moved onto the server this session is connected to.
std::string rebased_download_url(const std::string& url, const SessionOrigin& origin) {
  return rebase_download_url(url, connect_candidates(origin.config, origin.config_path), origin.server_url);
}

// Reports are built as named values before they are queued (see the note at `spawn_blocking`).
// A closed queue drops the report.

// The progress and result reports of one update, built with the command's attempt and build ids.
class SenderProgressSink final : public update::UpdateProgressSink {
 public:
  SenderProgressSink(AgentSender& sender, std::string device_id, std::optional<std::string> attempt_id,
                     std::string build_id)
      : sender_(sender),
        device_id_(std::move(device_id)),
        attempt_id_(std::move(attempt_id)),
        build_id_(std::move(build_id)) {}

  Task<void> progress(UpdateStep step, StepStatus status, std::string message,
                      std::optional<std::uint8_t> percent) override {
    AgentMessage report = agent::UpdateProgress{.device_id = device_id_,
                                                .attempt_id = attempt_id_,
                                                .build_id = build_id_,
                                                .step = step,
                                                .status = status,
                                                .message = std::move(message),
                                                .progress_percent = percent,
                                                .envelope = Envelope::now()};
    (void)co_await sender_.send(std::move(report));
  }
  Task<void> result(bool success, std::string message) override {
    AgentMessage report = agent::UpdateResult{.device_id = device_id_,
                                              .build_id = build_id_,
                                              .success = success,
                                              .message = std::move(message),
                                              .envelope = Envelope::now()};
    (void)co_await sender_.send(std::move(report));
  }

 private:
  AgentSender& sender_;
  std::string device_id_;
  std::optional<std::string> attempt_id_;
  std::string build_id_;
};

}  // namespace

Task<Status> handle_update(const server::Update& command, const SessionOrigin& origin, AgentSender& sender,
                           SelfMaintenance& self, boost::asio::thread_pool& blocking, MaintenanceOptions options) {
  SenderProgressSink sink(sender, origin.config.device_id, command.attempt_id, command.build_id);
  update::UpdateCommand update{
      .url = rebased_download_url(command.url, origin),
      .build_id = command.build_id,
      .sha256 = command.sha256,
  };
  const update::UpdateOutcome outcome =
      co_await update::handle_update_command(blocking, sink, std::move(update), options.update_layout);
  if (outcome == update::UpdateOutcome::Restarting) {
    co_await sleep_for(options.exit_delay);
    self.exit_process(update::kExitStatusAfterUpdate);
  }
  co_return Status();
}

Task<Status> handle_uninstall(const server::Uninstall& command, const SessionOrigin& origin, AgentSender& sender,
                              SelfMaintenance& self, boost::asio::thread_pool& blocking, MaintenanceOptions options) {
  VIMO_INFO(kRunLogTarget, "server commanded agent uninstall", log::server_dbg("reason", command.reason));
  Status done = co_await spawn_blocking(
      blocking, [&]() -> Status { return self.run_uninstall(false, origin.config_path, origin.config.device_id); });
  AgentMessage ack =
      agent::UninstallAck{.device_id = origin.config.device_id,
                          .success = done.ok(),
                          .message = done.ok() ? std::string(uninstall::kAckSuccessMessage) : done.error().chain_text(),
                          .envelope = Envelope::now()};
  (void)co_await sender.send(std::move(ack));
  co_await sleep_for(options.exit_delay);
  self.exit_process(uninstall::kExitStatusAfterUninstall);
  co_return Status();
}

Task<Status> handle_install_package(const server::InstallPackage& command, const SessionOrigin& origin,
                                    AgentSender& sender, boost::asio::thread_pool& blocking,
                                    MaintenanceOptions options) {
  VIMO_INFO(kRunLogTarget, "server offered a package deployment", log::server_dbg("url", command.url));
  // A URL too long to fetch is refused before it is copied, and not echoed back: a queue of such
  // reports would hold them all.
  Status done = check_download_url_length(command.url, "a package");
  std::string url;
  if (done.ok()) {
    url = rebased_download_url(command.url, origin);
    done = co_await package::install_package(blocking, url, command.sha256, command.args, options.package);
  }
  agent::InstallPackageResult result{.device_id = origin.config.device_id,
                                     .job_id = command.job_id,
                                     .url = url,
                                     .sha256 = command.sha256,
                                     .success = done.ok(),
                                     .message = std::string(kPackageLaunched),
                                     .envelope = {}};
  if (!done.ok()) {
    result.message = done.error().chain_text();
    VIMO_ERROR(kRunLogTarget, "package deployment failed", log::server_error_field(done.error()),
               log::server_dbg("url", url));
  }
  result.envelope = Envelope::now();
  AgentMessage report = std::move(result);
  (void)co_await sender.send(std::move(report));
  co_return Status();
}

Task<Status> handle_wake_on_lan(const server::WakeOnLan& command, const std::string& device_id, AgentSender& sender,
                                boost::asio::thread_pool& blocking, MaintenanceOptions options) {
  VIMO_INFO(kRunLogTarget, "received WakeOnLan command; sending magic packet",
            log::server_dbg("target_device_id", command.target_device_id), log::server_dbg("mac", command.mac));
  Status sent = co_await spawn_blocking(blocking, [&]() -> Status {
    const std::vector<NicInfo> interfaces =
        options.list_interfaces ? options.list_interfaces() : list_network_interfaces();
    return wol::send_magic_packet(command.target_device_id, command.mac, interfaces);
  });
  const std::string message =
      sent.ok() ? fmt::format("Magic packet sent to {} (MAC {})", command.target_device_id, command.mac)
                : fmt::format("WoL failed for {} (MAC {}): {}", command.target_device_id, command.mac,
                              sent.error().plain_text());
  VIMO_INFO(kRunLogTarget, "WakeOnLan result", log::server_dbg("target_device_id", command.target_device_id),
            log::server_dbg("mac", command.mac), log::dbg("success", sent.ok()), log::server_dbg("message", message));
  AgentMessage report = agent::WakeOnLanResult{.device_id = device_id,
                                               .target_device_id = command.target_device_id,
                                               .mac = command.mac,
                                               .success = sent.ok(),
                                               .message = message,
                                               .envelope = Envelope::now()};
  (void)co_await sender.send(std::move(report));
  co_return Status();
}

}  // namespace vimo
