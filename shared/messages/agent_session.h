// Reports of the agent's identity, health and inventory: hello, capability changes, heartbeats,
// telemetry, the inventory, the local user accounts and the patch scan.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "shared/base/secret_string.h"
#include "shared/json/describe.h"
#include "shared/json/envelope.h"
#include "shared/records/inventory.h"
#include "shared/records/patch.h"
#include "shared/records/remote_desktop.h"
#include "shared/records/secret_json.h"
#include "shared/records/software.h"
#include "shared/records/telemetry.h"

namespace vimo::agent {

// The first report of every connection: the device's credential, versions and capabilities.
// `capabilities` is left out when every member of it is at its default.
struct Hello {
  SecretString device_token;  // the device's credential, wiped on release
  std::string agent_version;
  std::string build_id;
  std::string device_id;
  RemoteDesktopCapabilities capabilities;
  std::uint32_t network_discovery_protocol_version = 0;  // the service core sends 1
  Envelope envelope;
  friend bool operator==(const Hello&, const Hello&) = default;
};

// The remote-desktop capabilities again, when they change after `hello`.
struct CapabilitiesUpdate {
  std::string device_id;
  RemoteDesktopCapabilities capabilities;
  Envelope envelope;
  friend bool operator==(const CapabilitiesUpdate&, const CapabilitiesUpdate&) = default;
};

// The periodic sign of life.
struct Heartbeat {
  std::string device_id;
  std::string build_id;
  std::uint64_t uptime_secs = 0;  // whole seconds since the system's boot
  Envelope envelope;
  friend bool operator==(const Heartbeat&, const Heartbeat&) = default;
};

// One health sample of the machine.
struct Telemetry {
  std::string device_id;
  vimo::Telemetry snapshot;
  Envelope envelope;
  friend bool operator==(const Telemetry&, const Telemetry&) = default;
};

// Hardware, installed software, services and scheduled tasks. An absent service or task snapshot
// is written as null; the array form may end after `software`.
struct Inventory {
  std::string device_id;
  HardwareSnapshot hardware;
  SoftwareSnapshot software;
  std::optional<ServiceSnapshot> services;
  std::optional<ScheduledTaskSnapshot> scheduled_tasks;
  Envelope envelope;
  friend bool operator==(const Inventory&, const Inventory&) = default;
};

// The local user accounts.
struct OsUsers {
  std::string device_id;
  std::vector<OsUser> users;
  Envelope envelope;
  friend bool operator==(const OsUsers&, const OsUsers&) = default;
};

// The result of one scan for pending patches.
struct PatchScan {
  std::string device_id;
  PatchScanSnapshot scan;
  Envelope envelope;
  friend bool operator==(const PatchScan&, const PatchScan&) = default;
};

constexpr auto json_record(const Hello*) {
  using namespace json;
  using K = Hello;
  return kind<K>("hello", required("device_token", &K::device_token), required("agent_version", &K::agent_version),
                 defaulted("build_id", &K::build_id), defaulted("device_id", &K::device_id),
                 defaulted("capabilities", &K::capabilities).omit_when_default(),
                 defaulted("network_discovery_protocol_version", &K::network_discovery_protocol_version),
                 defaulted("envelope", &K::envelope, &Envelope::now));
}
constexpr auto json_record(const CapabilitiesUpdate*) {
  using namespace json;
  using K = CapabilitiesUpdate;
  return kind<K>("capabilities_update", required("device_id", &K::device_id),
                 defaulted("capabilities", &K::capabilities).omit_when_default(),
                 defaulted("envelope", &K::envelope, &Envelope::now));
}
constexpr auto json_record(const Heartbeat*) {
  using namespace json;
  using K = Heartbeat;
  return kind<K>("heartbeat", required("device_id", &K::device_id), defaulted("build_id", &K::build_id),
                 defaulted("uptime_secs", &K::uptime_secs), defaulted("envelope", &K::envelope, &Envelope::now));
}
constexpr auto json_record(const Telemetry*) {
  using namespace json;
  using K = Telemetry;
  return kind<K>("telemetry", required("device_id", &K::device_id), required("snapshot", &K::snapshot),
                 defaulted("envelope", &K::envelope, &Envelope::now));
}
constexpr auto json_record(const Inventory*) {
  using namespace json;
  using K = Inventory;
  return kind<K>("inventory", required("device_id", &K::device_id), required("hardware", &K::hardware),
                 required("software", &K::software), optional_defaulted("services", &K::services, WhenNone::write_null),
                 optional_defaulted("scheduled_tasks", &K::scheduled_tasks, WhenNone::write_null),
                 defaulted("envelope", &K::envelope, &Envelope::now));
}
constexpr auto json_record(const OsUsers*) {
  using namespace json;
  using K = OsUsers;
  return kind<K>("os_users", required("device_id", &K::device_id), required("users", &K::users),
                 defaulted("envelope", &K::envelope, &Envelope::now));
}
constexpr auto json_record(const PatchScan*) {
  using namespace json;
  using K = PatchScan;
  return kind<K>("patch_scan", required("device_id", &K::device_id), required("scan", &K::scan),
                 defaulted("envelope", &K::envelope, &Envelope::now));
}

}  // namespace vimo::agent
