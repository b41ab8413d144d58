#include "src/admin/explorer.h"

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <climits>

#include "src/base/unicode_space.h"
#include "src/base/utf8_lossy.h"

namespace vimo {
namespace {

ProcessInfo to_process_info(const frameworks::ProcessEntry& entry) {
  ProcessInfo info;
  info.pid = entry.pid;
  info.name = utf8_lossy(entry.name);
  if (entry.exe) info.exe = utf8_lossy(*entry.exe);
  for (const auto& arg : entry.cmd) info.cmd.push_back(utf8_lossy(arg));
  info.cpu_percent = entry.cpu_percent;
  info.memory_bytes = entry.memory_bytes;
  info.status = frameworks::process_status_name(entry.status);
  return info;
}

Status signal_process(std::uint32_t pid, int sig, const ExplorerOptions& options) {
  if (pid == 0) return error_from_message("refusing to signal pid 0");
  const std::uint32_t own = options.own_pid != 0 ? options.own_pid : static_cast<std::uint32_t>(::getpid());
  if (pid == own) return error_from_message("refusing to signal the agent itself");
  // Checked before any cast: a pid above INT_MAX would become a negative (group) target.
  if (pid > static_cast<std::uint32_t>(INT_MAX)) return error_fmt("pid {} is out of range", pid);
  VIMO_TRY(ExplorerSnapshot snapshot, system_explorer_snapshot(options));
  const bool present = std::any_of(snapshot.processes.begin(), snapshot.processes.end(),
                                   [pid](const ProcessInfo& p) { return p.pid == pid; });
  if (!present) return error_fmt("no process with pid {}", pid);
  if (::kill(static_cast<pid_t>(pid), sig) != 0) return AgentError::from_errno(errno);
  return {};
}

Status service_action(std::string_view name, const ExplorerOptions& options) {
  VIMO_TRY(ExplorerSnapshot snapshot, system_explorer_snapshot(options));
  VIMO_CHECK(validate_service_name(snapshot.services, name));
  return error_from_message("service actions are not supported on macOS");
}

}  // namespace

Result<ExplorerSnapshot> system_explorer_snapshot(const ExplorerOptions& options) {
  auto table = options.read_processes ? options.read_processes() : frameworks::read_process_table();
  if (!table.ok()) return std::move(table).error().context("reading the process table");
  ExplorerSnapshot snapshot;
  snapshot.processes.reserve(table->size());
  for (const auto& entry : *table) snapshot.processes.push_back(to_process_info(entry));
  std::sort(snapshot.processes.begin(), snapshot.processes.end(), [](const ProcessInfo& a, const ProcessInfo& b) {
    if (a.name != b.name) return a.name < b.name;
    return a.pid < b.pid;
  });
  // macOS has no service list the agent reads.
  return snapshot;
}

Status system_explorer_kill_pid(const SystemExplorerAction& action, const ExplorerOptions& options) {
  if (auto* stop = std::get_if<explorer_action::ProcessStop>(&action))
    return signal_process(stop->pid, SIGTERM, options);
  if (auto* kill = std::get_if<explorer_action::ProcessForceKill>(&action)) {
    return signal_process(kill->pid, SIGKILL, options);
  }
  if (auto* stop = std::get_if<explorer_action::ServiceStop>(&action)) return service_action(stop->name, options);
  return service_action(std::get<explorer_action::ServiceForceKill>(action).name, options);
}

Status validate_service_name(const std::vector<ServiceInfo>& services, std::string_view name) {
  std::string_view trimmed = trim_unicode_space(name);
  if (trimmed.empty()) return error_from_message("service name is empty");
  for (char c : trimmed) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '@' ||
                    c == '-' || c == '.' || c == '_';
    if (!ok) return error_from_message("service name holds a character that is not allowed");
  }
  const bool known =
      std::any_of(services.begin(), services.end(), [&](const ServiceInfo& s) { return s.name == trimmed; });
  if (!known) return error_from_message("no such service");
  return {};
}

Task<Status> handle_system_explorer_request(const server::SystemExplorerRequest& command, const std::string& device_id,
                                            AgentSender& sender, boost::asio::thread_pool& blocking,
                                            ExplorerOptions options) {
  auto take = [&] { return system_explorer_snapshot(options); };
  auto snapshot = co_await spawn_blocking(blocking, take);
  agent::SystemExplorerResult result{.device_id = device_id,
                                     .session_id = command.session_id,
                                     .processes = {},
                                     .services = {},
                                     .message = {},
                                     .envelope = {}};
  if (snapshot.ok()) {
    result.processes = std::move(snapshot->processes);
    result.services = std::move(snapshot->services);
    result.success = true;
  } else {
    result.message = "system explorer snapshot failed";
  }
  result.envelope = Envelope::now();
  AgentMessage message = std::move(result);
  keep_floats_finite(message);
  (void)co_await sender.send(std::move(message));
  co_return Status();
}

Task<Status> handle_system_explorer_action(const server::SystemExplorerAction& command, const std::string& device_id,
                                           AgentSender& sender, boost::asio::thread_pool& blocking,
                                           ExplorerOptions options) {
  SystemExplorerAction action = command.action;
  auto act = [&] { return system_explorer_kill_pid(action, options); };
  Status done = co_await spawn_blocking(blocking, act);
  AgentMessage result = agent::SystemExplorerActionResult{.device_id = device_id,
                                                          .session_id = command.session_id,
                                                          .action = command.action,
                                                          .success = done.ok(),
                                                          .message = done.ok() ? "" : "system explorer action failed",
                                                          .envelope = Envelope::now()};
  (void)co_await sender.send(std::move(result));
  co_return Status();
}

}  // namespace vimo
