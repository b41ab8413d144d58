// Power actions, process and service actions, and the stages of a self-update.
//
// `PowerAction` is `action` of the "power_action" command and of "power_action_result";
// `SystemExplorerAction` is `action` of "system_explorer_action" and of
// "system_explorer_action_result"; `UpdateStep` and `StepStatus` are `step` and `status` of
// "update_progress" (`StepStatus` also of "patch_install_progress").
#pragma once

#include <cstdint>
#include <string>
#include <variant>

#include "shared/json/describe.h"

namespace vimo {

// Power actions the operator can ask of the machine.
enum class PowerAction : std::uint8_t { Lock, Logoff, Reboot, Shutdown, Sleep, Sas, RestartService };

constexpr auto json_enum(const PowerAction*) {
  using namespace json;
  using P = PowerAction;
  return enumeration("PowerAction", wire(P::Lock, "lock"), wire(P::Logoff, "logoff"), wire(P::Reboot, "reboot"),
                     wire(P::Shutdown, "shutdown"), wire(P::Sleep, "sleep"), wire(P::Sas, "sas"),
                     wire(P::RestartService, "restart_service"));
}

enum class UpdateStep : std::uint8_t {
  Accepted,
  Downloading,
  VerifyingSha256,
  Staging,
  StoppingService,
  SwappingBinary,
  Restarting,
  Reconnected,
  HealthCheck,
  Recovery,
};

constexpr auto json_enum(const UpdateStep*) {
  using namespace json;
  using S = UpdateStep;
  return enumeration("UpdateStep", wire(S::Accepted, "accepted"), wire(S::Downloading, "downloading"),
                     wire(S::VerifyingSha256, "verifying_sha256"), wire(S::Staging, "staging"),
                     wire(S::StoppingService, "stopping_service"), wire(S::SwappingBinary, "swapping_binary"),
                     wire(S::Restarting, "restarting"), wire(S::Reconnected, "reconnected"),
                     wire(S::HealthCheck, "health_check"), wire(S::Recovery, "recovery"));
}

enum class StepStatus : std::uint8_t { Pending, Running, Succeeded, Failed, Skipped };

constexpr auto json_enum(const StepStatus*) {
  using namespace json;
  using S = StepStatus;
  return enumeration("StepStatus", wire(S::Pending, "pending"), wire(S::Running, "running"),
                     wire(S::Succeeded, "succeeded"), wire(S::Failed, "failed"), wire(S::Skipped, "skipped"));
}

// The kinds of a process or service action. The stop kinds ask the process or service to end;
// the force-kill kinds end it at once.
namespace explorer_action {

struct ProcessStop {
  std::uint32_t pid = 0;
  friend bool operator==(const ProcessStop&, const ProcessStop&) = default;
};
struct ProcessForceKill {
  std::uint32_t pid = 0;
  friend bool operator==(const ProcessForceKill&, const ProcessForceKill&) = default;
};
struct ServiceStop {
  std::string name;
  friend bool operator==(const ServiceStop&, const ServiceStop&) = default;
};
struct ServiceForceKill {
  std::string name;
  friend bool operator==(const ServiceForceKill&, const ServiceForceKill&) = default;
};

constexpr auto json_record(const ProcessStop*) {
  return json::kind<ProcessStop>("process_stop", json::required("pid", &ProcessStop::pid));
}
constexpr auto json_record(const ProcessForceKill*) {
  return json::kind<ProcessForceKill>("process_force_kill", json::required("pid", &ProcessForceKill::pid));
}
constexpr auto json_record(const ServiceStop*) {
  return json::kind<ServiceStop>("service_stop", json::required("name", &ServiceStop::name));
}
constexpr auto json_record(const ServiceForceKill*) {
  return json::kind<ServiceForceKill>("service_force_kill", json::required("name", &ServiceForceKill::name));
}

}  // namespace explorer_action

// A nested tagged union with the tag key "kind": written as `{"kind":"process_stop","pid":42}`;
// read with the tag anywhere, as a string or as the kind's index (0 to 3).
using SystemExplorerAction = std::variant<explorer_action::ProcessStop, explorer_action::ProcessForceKill,
                                          explorer_action::ServiceStop, explorer_action::ServiceForceKill>;

namespace explorer_action {
constexpr auto json_union(const SystemExplorerAction*) {
  return json::tagged_union<SystemExplorerAction>("SystemExplorerAction", "kind");
}
}  // namespace explorer_action

// Writes the member `action`.
inline void write_power_action_field(json::ObjectWriter& o, PowerAction a) { json::write_field(o, "action", a); }
inline void write_system_explorer_action_field(json::ObjectWriter& o, const SystemExplorerAction& a) {
  json::write_field(o, "action", a);
}
// Writes the member `status`.
inline void write_step_status_field(json::ObjectWriter& o, StepStatus s) { json::write_field(o, "status", s); }

}  // namespace vimo
