// Device and maintenance commands of the server: package deployment, scripts, the generic
// `command`, self-update, uninstall, power actions and Wake-on-LAN.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "shared/json/describe.h"
#include "shared/json/value.h"
#include "shared/records/actions.h"

namespace vimo::server {

// Fetch a package, check it against its SHA-256 digest and deploy it.
struct InstallPackage {
  std::string job_id;
  std::string url;
  std::string sha256;
  std::vector<std::string> args;
  friend bool operator==(const InstallPackage&, const InstallPackage&) = default;
};

// Run one script step with `interpreter`, within `timeout_secs`.
struct RunScript {
  std::string step_id;
  std::string interpreter;
  std::string script;
  std::uint32_t timeout_secs = 0;
  bool run_as_user = false;
  bool detached = false;
  friend bool operator==(const RunScript&, const RunScript&) = default;
};

// A generic command: `kind` selects the operation ("mouse_jiggler", "patch.scan",
// "telemetry.refresh", "user.notify", "user.reboot_prompt", "patch.install", "patch.uninstall"),
// `payload` is any JSON value (null included).
struct Command {
  std::string id;
  std::string kind;
  json::JsonValue payload;
  friend bool operator==(const Command&, const Command&) = default;
};

// Replace the agent with the build at `url`.
struct Update {
  std::optional<std::string> attempt_id;
  std::string url;
  std::string build_id;
  std::string sha256;
  friend bool operator==(const Update&, const Update&) = default;
};

struct Uninstall {
  std::string reason;
  friend bool operator==(const Uninstall&, const Uninstall&) = default;
};

struct PowerAction {
  vimo::PowerAction action = vimo::PowerAction::Lock;
  friend bool operator==(const PowerAction&, const PowerAction&) = default;
};

// Wake another machine of the local network.
struct WakeOnLan {
  std::string target_device_id;
  std::string mac;
  friend bool operator==(const WakeOnLan&, const WakeOnLan&) = default;
};

constexpr auto json_record(const InstallPackage*) {
  using namespace json;
  using K = InstallPackage;
  return kind<K>("install_package", required("job_id", &K::job_id), required("url", &K::url),
                 required("sha256", &K::sha256), defaulted("args", &K::args));
}
constexpr auto json_record(const RunScript*) {
  using namespace json;
  using K = RunScript;
  return kind<K>("run_script", required("step_id", &K::step_id), required("interpreter", &K::interpreter),
                 required("script", &K::script), required("timeout_secs", &K::timeout_secs),
                 defaulted("run_as_user", &K::run_as_user), defaulted("detached", &K::detached));
}
constexpr auto json_record(const Command*) {
  using namespace json;
  return kind<Command>("command", required("id", &Command::id), required("kind", &Command::kind),
                       required("payload", &Command::payload));
}
constexpr auto json_record(const Update*) {
  using namespace json;
  using K = Update;
  return kind<K>("update", optional_defaulted("attempt_id", &K::attempt_id, WhenNone::leave_out),
                 required("url", &K::url), required("build_id", &K::build_id), required("sha256", &K::sha256));
}
constexpr auto json_record(const Uninstall*) {
  return json::kind<Uninstall>("uninstall", json::required("reason", &Uninstall::reason));
}
constexpr auto json_record(const PowerAction*) {
  return json::kind<PowerAction>("power_action", json::required("action", &PowerAction::action));
}
constexpr auto json_record(const WakeOnLan*) {
  using namespace json;
  return kind<WakeOnLan>("wake_on_lan", required("target_device_id", &WakeOnLan::target_device_id),
                         required("mac", &WakeOnLan::mac));
}

}  // namespace vimo::server
