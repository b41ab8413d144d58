// The periodic health sample (`snapshot` of the "telemetry" report) and one network interface
// (element of `Telemetry::network_interfaces` and of `HardwareSnapshot::nics`).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "shared/json/describe.h"
#include "shared/records/os_family.h"

namespace vimo {

struct NicInfo {
  std::string name;
  std::optional<std::string> mac_address;
  std::vector<std::string> ip_addresses;
  bool is_up = false;

  friend bool operator==(const NicInfo&, const NicInfo&) = default;
};

constexpr auto json_record(const NicInfo*) {
  using namespace json;
  using N = NicInfo;
  return record<N>("NicInfo", required("name", &N::name),
                   optional("mac_address", &N::mac_address, WhenNone::write_null),
                   required("ip_addresses", &N::ip_addresses), required("is_up", &N::is_up));
}

// Percentages run from 0 to 100; `mem_pct` and `disk_pct` are 0 when their total is 0.
// `net_iface_count` is the length of `network_interfaces`; `primary_mac` the hardware address of
// one of them, or none when none qualifies. In the array form all 17 values must be there.
struct Telemetry {
  OsFamily os = OsFamily::Macos;
  std::string os_version;
  std::string agent_version;
  std::string hostname;
  std::uint64_t uptime_secs = 0;
  std::uint32_t cpu_cores = 0;
  float cpu_pct = 0;
  std::uint64_t mem_total_bytes = 0;
  std::uint64_t mem_used_bytes = 0;
  std::uint64_t disk_total_bytes = 0;
  std::uint64_t disk_used_bytes = 0;
  float mem_pct = 0;
  float disk_pct = 0;
  std::uint32_t net_iface_count = 0;
  std::optional<std::string> primary_mac;
  std::vector<NicInfo> network_interfaces;
  json::UtcTime captured_at;

  friend bool operator==(const Telemetry&, const Telemetry&) = default;
};

constexpr auto json_record(const Telemetry*) {
  using namespace json;
  using T = Telemetry;
  return record<T>("Telemetry", required("os", &T::os), required("os_version", &T::os_version),
                   required("agent_version", &T::agent_version), required("hostname", &T::hostname),
                   required("uptime_secs", &T::uptime_secs), required("cpu_cores", &T::cpu_cores),
                   required("cpu_pct", &T::cpu_pct), required("mem_total_bytes", &T::mem_total_bytes),
                   required("mem_used_bytes", &T::mem_used_bytes), required("disk_total_bytes", &T::disk_total_bytes),
                   required("disk_used_bytes", &T::disk_used_bytes), required("mem_pct", &T::mem_pct),
                   required("disk_pct", &T::disk_pct), required("net_iface_count", &T::net_iface_count),
                   optional("primary_mac", &T::primary_mac, WhenNone::write_null),
                   defaulted("network_interfaces", &T::network_interfaces).no_array_default(),
                   required("captured_at", &T::captured_at));
}

}  // namespace vimo
