// Reports of the progress and outcome of device and maintenance commands: updates, package
// installs, uninstall, power actions, notifications, Wake-on-LAN, patch installs and scripts.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "shared/json/describe.h"
#include "shared/json/envelope.h"
#include "shared/records/actions.h"
#include "shared/records/patch.h"

namespace vimo::agent {

// One stage of a self-update.
struct UpdateProgress {
  std::string device_id;
  std::optional<std::string> attempt_id;
  std::string build_id;
  UpdateStep step = UpdateStep{};
  StepStatus status = StepStatus{};
  std::string message;
  std::optional<std::uint8_t> progress_percent;
  Envelope envelope;
  friend bool operator==(const UpdateProgress&, const UpdateProgress&) = default;
};

// The outcome of a self-update.
struct UpdateResult {
  std::string device_id;
  std::string build_id;
  bool success = false;
  std::string message;
  Envelope envelope;
  friend bool operator==(const UpdateResult&, const UpdateResult&) = default;
};

// The outcome of a package deployment.
struct InstallPackageResult {
  std::string device_id;
  std::string job_id;
  std::string url;
  std::string sha256;
  bool success = false;
  std::string message;
  Envelope envelope;
  friend bool operator==(const InstallPackageResult&, const InstallPackageResult&) = default;
};

// The removal has been started ("uninstall cleanup started"), or failed to start.
struct UninstallAck {
  std::string device_id;
  bool success = false;
  std::string message;
  Envelope envelope;
  friend bool operator==(const UninstallAck&, const UninstallAck&) = default;
};

// The end user ended an ad-hoc support session; the agent removes itself next.
struct AdHocSelfUninstall {
  std::string device_id;
  std::string reason;
  Envelope envelope;
  friend bool operator==(const AdHocSelfUninstall&, const AdHocSelfUninstall&) = default;
};

// The outcome of a power action ("ok" or the error text).
struct PowerActionResult {
  std::string device_id;
  PowerAction action = PowerAction{};
  bool success = false;
  std::string message;
  Envelope envelope;
  friend bool operator==(const PowerActionResult&, const PowerActionResult&) = default;
};

// A notification shown or a restart prompt answered; `command_id` is the command's `id`.
struct UserNotificationResult {
  std::string device_id;
  std::string command_id;
  bool success = false;
  std::string message;
  Envelope envelope;
  friend bool operator==(const UserNotificationResult&, const UserNotificationResult&) = default;
};

// The magic packets were sent, or failed.
struct WakeOnLanResult {
  std::string device_id;
  std::string target_device_id;
  std::string mac;
  bool success = false;
  std::string message;
  Envelope envelope;
  friend bool operator==(const WakeOnLanResult&, const WakeOnLanResult&) = default;
};

// One stage of a patch installation.
struct PatchInstallProgress {
  std::string device_id;
  std::string attempt_id;
  std::string patch_id;
  PatchInstallStep step = PatchInstallStep{};
  StepStatus status = StepStatus{};
  std::string message;
  std::optional<std::uint8_t> progress_percent;
  Envelope envelope;
  friend bool operator==(const PatchInstallProgress&, const PatchInstallProgress&) = default;
};

// The end of a patch operation; `outcome` is free text ("failed" on failure).
struct PatchInstallResult {
  std::string device_id;
  std::string attempt_id;
  std::string patch_id;
  bool success = false;
  std::string outcome;
  std::string message;
  bool reboot_required = false;
  Envelope envelope;
  friend bool operator==(const PatchInstallResult&, const PatchInstallResult&) = default;
};

// One piece of a script's output ("stdout" or "stderr"); `seq` counts each stream from 0.
struct ScriptOutput {
  std::string step_id;
  std::string stream;
  std::string chunk;
  std::uint32_t seq = 0;
  friend bool operator==(const ScriptOutput&, const ScriptOutput&) = default;
};

// The end of a script step. The two optional members are written as null and the array form
// must hold them.
struct ScriptResult {
  std::string step_id;
  std::optional<std::int32_t> exit_code;
  bool timed_out = false;
  std::optional<std::string> error;
  std::uint64_t duration_ms = 0;
  friend bool operator==(const ScriptResult&, const ScriptResult&) = default;
};

constexpr auto json_record(const UpdateProgress*) {
  using namespace json;
  using K = UpdateProgress;
  return kind<K>("update_progress", required("device_id", &K::device_id),
                 optional_defaulted("attempt_id", &K::attempt_id, WhenNone::leave_out),
                 required("build_id", &K::build_id), required("step", &K::step), required("status", &K::status),
                 required("message", &K::message),
                 optional_defaulted("progress_percent", &K::progress_percent, WhenNone::leave_out),
                 defaulted("envelope", &K::envelope, &Envelope::now));
}
constexpr auto json_record(const UpdateResult*) {
  using namespace json;
  using K = UpdateResult;
  return kind<K>("update_result", required("device_id", &K::device_id), required("build_id", &K::build_id),
                 required("success", &K::success), required("message", &K::message),
                 defaulted("envelope", &K::envelope, &Envelope::now));
}
constexpr auto json_record(const InstallPackageResult*) {
  using namespace json;
  using K = InstallPackageResult;
  return kind<K>("install_package_result", required("device_id", &K::device_id), required("job_id", &K::job_id),
                 required("url", &K::url), required("sha256", &K::sha256), required("success", &K::success),
                 required("message", &K::message), defaulted("envelope", &K::envelope, &Envelope::now));
}
constexpr auto json_record(const UninstallAck*) {
  using namespace json;
  using K = UninstallAck;
  return kind<K>("uninstall_ack", required("device_id", &K::device_id), required("success", &K::success),
                 required("message", &K::message), defaulted("envelope", &K::envelope, &Envelope::now));
}
constexpr auto json_record(const AdHocSelfUninstall*) {
  using namespace json;
  using K = AdHocSelfUninstall;
  return kind<K>("ad_hoc_self_uninstall", required("device_id", &K::device_id), required("reason", &K::reason),
                 defaulted("envelope", &K::envelope, &Envelope::now));
}
constexpr auto json_record(const PowerActionResult*) {
  using namespace json;
  using K = PowerActionResult;
  return kind<K>("power_action_result", required("device_id", &K::device_id), required("action", &K::action),
                 required("success", &K::success), required("message", &K::message),
                 defaulted("envelope", &K::envelope, &Envelope::now));
}
constexpr auto json_record(const UserNotificationResult*) {
  using namespace json;
  using K = UserNotificationResult;
  return kind<K>("user_notification_result", required("device_id", &K::device_id),
                 required("command_id", &K::command_id), required("success", &K::success),
                 required("message", &K::message), defaulted("envelope", &K::envelope, &Envelope::now));
}
constexpr auto json_record(const WakeOnLanResult*) {
  using namespace json;
  using K = WakeOnLanResult;
  return kind<K>("wake_on_lan_result", required("device_id", &K::device_id),
                 required("target_device_id", &K::target_device_id), required("mac", &K::mac),
                 required("success", &K::success), required("message", &K::message),
                 defaulted("envelope", &K::envelope, &Envelope::now));
}
constexpr auto json_record(const PatchInstallProgress*) {
  using namespace json;
  using K = PatchInstallProgress;
  return kind<K>("patch_install_progress", required("device_id", &K::device_id), required("attempt_id", &K::attempt_id),
                 required("patch_id", &K::patch_id), required("step", &K::step), required("status", &K::status),
                 required("message", &K::message),
                 optional_defaulted("progress_percent", &K::progress_percent, WhenNone::leave_out),
                 defaulted("envelope", &K::envelope, &Envelope::now));
}
constexpr auto json_record(const PatchInstallResult*) {
  using namespace json;
  using K = PatchInstallResult;
  return kind<K>("patch_install_result", required("device_id", &K::device_id), required("attempt_id", &K::attempt_id),
                 required("patch_id", &K::patch_id), required("success", &K::success), required("outcome", &K::outcome),
                 required("message", &K::message), defaulted("reboot_required", &K::reboot_required),
                 defaulted("envelope", &K::envelope, &Envelope::now));
}
constexpr auto json_record(const ScriptOutput*) {
  using namespace json;
  using K = ScriptOutput;
  return kind<K>("script_output", required("step_id", &K::step_id), required("stream", &K::stream),
                 required("chunk", &K::chunk), required("seq", &K::seq));
}
constexpr auto json_record(const ScriptResult*) {
  using namespace json;
  using K = ScriptResult;
  return kind<K>("script_result", required("step_id", &K::step_id),
                 optional("exit_code", &K::exit_code, WhenNone::write_null), required("timed_out", &K::timed_out),
                 optional("error", &K::error, WhenNone::write_null), required("duration_ms", &K::duration_ms));
}

}  // namespace vimo::agent
