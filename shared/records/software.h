// The software, service and scheduled-task inventories ("inventory" report), the local user
// accounts ("os_users") and the process list ("system_explorer_result"). No member is ever left
// out on writing (none is `null`), and in the array form every value must be there.
//
// In the "inventory" report `software` is required; `services` and `scheduled_tasks` are
// optional snapshots written as `null` when none.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "shared/json/describe.h"
#include "shared/records/os_family.h"

namespace vimo {

enum class ServiceStatus : std::uint8_t { Running, Stopped, Paused, StartPending, StopPending, Unknown };

constexpr auto json_enum(const ServiceStatus*) {
  using namespace json;
  using S = ServiceStatus;
  return enumeration("ServiceStatus", wire(S::Running, "running"), wire(S::Stopped, "stopped"),
                     wire(S::Paused, "paused"), wire(S::StartPending, "start_pending"),
                     wire(S::StopPending, "stop_pending"), wire(S::Unknown, "unknown"));
}

enum class ServiceStartType : std::uint8_t { Automatic, Manual, Disabled, Boot, System, Unknown };

constexpr auto json_enum(const ServiceStartType*) {
  using namespace json;
  using S = ServiceStartType;
  return enumeration("ServiceStartType", wire(S::Automatic, "automatic"), wire(S::Manual, "manual"),
                     wire(S::Disabled, "disabled"), wire(S::Boot, "boot"), wire(S::System, "system"),
                     wire(S::Unknown, "unknown"));
}

enum class ScheduledTaskState : std::uint8_t { Ready, Running, Disabled, Queued, Unknown };

constexpr auto json_enum(const ScheduledTaskState*) {
  using namespace json;
  using S = ScheduledTaskState;
  return enumeration("ScheduledTaskState", wire(S::Ready, "ready"), wire(S::Running, "running"),
                     wire(S::Disabled, "disabled"), wire(S::Queued, "queued"), wire(S::Unknown, "unknown"));
}

struct InstalledApp {
  std::string name;
  std::optional<std::string> version;
  std::optional<std::string> publisher;
  std::optional<std::string> install_date;  // as text, not an RFC 3339 time
  std::optional<std::string> install_location;

  friend bool operator==(const InstalledApp&, const InstalledApp&) = default;
};

constexpr auto json_record(const InstalledApp*) {
  using namespace json;
  using A = InstalledApp;
  return record<A>("InstalledApp", required("name", &A::name), optional("version", &A::version, WhenNone::write_null),
                   optional("publisher", &A::publisher, WhenNone::write_null),
                   optional("install_date", &A::install_date, WhenNone::write_null),
                   optional("install_location", &A::install_location, WhenNone::write_null));
}

struct SoftwareSnapshot {
  std::string hostname;
  OsFamily os = OsFamily::Macos;
  std::string os_version;
  std::string agent_version;
  json::UtcTime captured_at;
  std::vector<InstalledApp> installed_apps;

  friend bool operator==(const SoftwareSnapshot&, const SoftwareSnapshot&) = default;
};

constexpr auto json_record(const SoftwareSnapshot*) {
  using namespace json;
  using S = SoftwareSnapshot;
  return record<S>("SoftwareSnapshot", required("hostname", &S::hostname), required("os", &S::os),
                   required("os_version", &S::os_version), required("agent_version", &S::agent_version),
                   required("captured_at", &S::captured_at), required("installed_apps", &S::installed_apps));
}

struct ServiceInfo {
  std::string name;
  std::optional<std::string> display_name;
  ServiceStatus status = ServiceStatus::Unknown;
  ServiceStartType start_type = ServiceStartType::Unknown;
  std::optional<std::string> description;

  friend bool operator==(const ServiceInfo&, const ServiceInfo&) = default;
};

constexpr auto json_record(const ServiceInfo*) {
  using namespace json;
  using S = ServiceInfo;
  return record<S>("ServiceInfo", required("name", &S::name),
                   optional("display_name", &S::display_name, WhenNone::write_null), required("status", &S::status),
                   required("start_type", &S::start_type),
                   optional("description", &S::description, WhenNone::write_null));
}

struct ServiceSnapshot {
  std::string hostname;
  OsFamily os = OsFamily::Macos;
  std::string os_version;
  std::string agent_version;
  json::UtcTime captured_at;
  std::vector<ServiceInfo> services;

  friend bool operator==(const ServiceSnapshot&, const ServiceSnapshot&) = default;
};

constexpr auto json_record(const ServiceSnapshot*) {
  using namespace json;
  using S = ServiceSnapshot;
  return record<S>("ServiceSnapshot", required("hostname", &S::hostname), required("os", &S::os),
                   required("os_version", &S::os_version), required("agent_version", &S::agent_version),
                   required("captured_at", &S::captured_at), required("services", &S::services));
}

struct ScheduledTaskInfo {
  std::string name;
  std::optional<std::string> path;
  ScheduledTaskState status = ScheduledTaskState::Unknown;
  std::optional<json::UtcTime> last_run_at;
  std::optional<json::UtcTime> next_run_at;
  std::optional<std::string> last_result;  // as text
  std::optional<std::string> author;
  std::optional<std::string> description;

  friend bool operator==(const ScheduledTaskInfo&, const ScheduledTaskInfo&) = default;
};

constexpr auto json_record(const ScheduledTaskInfo*) {
  using namespace json;
  using S = ScheduledTaskInfo;
  return record<S>("ScheduledTaskInfo", required("name", &S::name), optional("path", &S::path, WhenNone::write_null),
                   required("status", &S::status), optional("last_run_at", &S::last_run_at, WhenNone::write_null),
                   optional("next_run_at", &S::next_run_at, WhenNone::write_null),
                   optional("last_result", &S::last_result, WhenNone::write_null),
                   optional("author", &S::author, WhenNone::write_null),
                   optional("description", &S::description, WhenNone::write_null));
}

struct ScheduledTaskSnapshot {
  std::string hostname;
  OsFamily os = OsFamily::Macos;
  std::string os_version;
  std::string agent_version;
  json::UtcTime captured_at;
  std::vector<ScheduledTaskInfo> tasks;

  friend bool operator==(const ScheduledTaskSnapshot&, const ScheduledTaskSnapshot&) = default;
};

constexpr auto json_record(const ScheduledTaskSnapshot*) {
  using namespace json;
  using S = ScheduledTaskSnapshot;
  return record<S>("ScheduledTaskSnapshot", required("hostname", &S::hostname), required("os", &S::os),
                   required("os_version", &S::os_version), required("agent_version", &S::agent_version),
                   required("captured_at", &S::captured_at), required("tasks", &S::tasks));
}

// One local user account.
struct OsUser {
  std::string username;
  bool is_current = false;  // signed in at the console

  friend bool operator==(const OsUser&, const OsUser&) = default;
};

constexpr auto json_record(const OsUser*) {
  using namespace json;
  return record<OsUser>("OsUser", required("username", &OsUser::username), required("is_current", &OsUser::is_current));
}

// One running process.
struct ProcessInfo {
  std::uint32_t pid = 0;
  std::string name;
  std::optional<std::string> exe;
  std::vector<std::string> cmd;  // one element per argument
  float cpu_percent = 0;
  std::uint64_t memory_bytes = 0;
  std::string status;  // the process state as free text

  friend bool operator==(const ProcessInfo&, const ProcessInfo&) = default;
};

constexpr auto json_record(const ProcessInfo*) {
  using namespace json;
  using P = ProcessInfo;
  return record<P>("ProcessInfo", required("pid", &P::pid), required("name", &P::name),
                   optional("exe", &P::exe, WhenNone::write_null), required("cmd", &P::cmd),
                   required("cpu_percent", &P::cpu_percent), required("memory_bytes", &P::memory_bytes),
                   required("status", &P::status));
}

}  // namespace vimo
