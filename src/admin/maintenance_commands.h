// The server's maintenance commands carried out inside the dispatcher: `update` (self-update; the
// process ends after a staged update), `uninstall` (the process always ends), `install_package`
// and `wake_on_lan`. Each reports through the session's outgoing queue and returns success;
// failures go to the server inside the reports.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include <boost/asio/thread_pool.hpp>

#include "shared/messages/server_device.h"
#include "shared/records/telemetry.h"
#include "src/admin/package_install.h"
#include "src/admin/self_maintenance.h"
#include "src/base/error.h"
#include "src/base/runtime.h"
#include "src/config/config.h"
#include "src/lifecycle/update.h"
#include "src/net/agent_sender.h"

namespace vimo {

// The session a command arrives on: the configuration it was started with (the device id, the
// server URLs), that configuration's file, and the base URL of the server it is connected to.
// Borrowed from the session, which builds it once.
struct SessionOrigin {
  const AgentConfig& config;
  const std::filesystem::path& config_path;
  const std::string& server_url;
};

// Settings with the service's values as defaults; tests shorten and redirect them.
struct MaintenanceOptions {
  // The pause between the last report and the end of the process (update and uninstall).
  std::chrono::steady_clock::duration exit_delay = update::kExitDelay;
  update::UpdateLayout update_layout;
  package::PackageOptions package;
  // The interfaces Wake-on-LAN sends from; `list_network_interfaces` when unset.
  std::function<std::vector<NicInfo>()> list_interfaces;
};

// Blocking work (staging an update, the uninstall, the package file, the sockets) runs on
// `blocking` while the handler waits.

// Reports "update_progress" and "update_result"; on a staged update waits `exit_delay` and ends
// the process with status 75.
Task<Status> handle_update(const server::Update& command, const SessionOrigin& origin, AgentSender& sender,
                           SelfMaintenance& self, boost::asio::thread_pool& blocking, MaintenanceOptions options = {});
// Runs the uninstall, reports "uninstall_ack", waits `exit_delay` and ends the process with
// status 0 whatever the uninstall's outcome.
Task<Status> handle_uninstall(const server::Uninstall& command, const SessionOrigin& origin, AgentSender& sender,
                              SelfMaintenance& self, boost::asio::thread_pool& blocking,
                              MaintenanceOptions options = {});
// Downloads and checks the package and reports "install_package_result".
Task<Status> handle_install_package(const server::InstallPackage& command, const SessionOrigin& origin,
                                    AgentSender& sender, boost::asio::thread_pool& blocking,
                                    MaintenanceOptions options = {});
// Sends the magic packet and reports "wake_on_lan_result" for the device.
Task<Status> handle_wake_on_lan(const server::WakeOnLan& command, const std::string& device_id, AgentSender& sender,
                                boost::asio::thread_pool& blocking, MaintenanceOptions options = {});

}  // namespace vimo
