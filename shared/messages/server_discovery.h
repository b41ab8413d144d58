// Network discovery commands of the server: start one discovery job, cancel a running one. Every
// message of a job repeats its `job_id`, `attempt` and `lease_token`.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "shared/base/secret_string.h"
#include "shared/json/describe.h"
#include "shared/json/rfc3339.h"
#include "shared/records/network_discovery.h"
#include "shared/records/secret_json.h"

namespace vimo::server {

struct NetworkDiscoveryStart {
  std::uint32_t protocol_version = 0;
  std::string job_id;
  std::uint32_t attempt = 0;
  SecretString lease_token;
  json::UtcTime deadline;
  NetworkDiscoveryScope scope;
  NetworkDiscoveryLimits limits;
  std::vector<NetworkDiscoverySnmpTask> snmp_tasks;
  friend bool operator==(const NetworkDiscoveryStart&, const NetworkDiscoveryStart&) = default;
};

// Cancels the running job only when its `job_id`, `attempt` and `lease_token` all match.
struct NetworkDiscoveryCancel {
  std::uint32_t protocol_version = 0;
  std::string job_id;
  std::uint32_t attempt = 0;
  SecretString lease_token;
  friend bool operator==(const NetworkDiscoveryCancel&, const NetworkDiscoveryCancel&) = default;
};

constexpr auto json_record(const NetworkDiscoveryStart*) {
  using namespace json;
  using K = NetworkDiscoveryStart;
  return kind<K>("network_discovery_start", required("protocol_version", &K::protocol_version),
                 required("job_id", &K::job_id), required("attempt", &K::attempt),
                 required("lease_token", &K::lease_token), required("deadline", &K::deadline),
                 required("scope", &K::scope), required("limits", &K::limits), defaulted("snmp_tasks", &K::snmp_tasks));
}
constexpr auto json_record(const NetworkDiscoveryCancel*) {
  using namespace json;
  using K = NetworkDiscoveryCancel;
  return kind<K>("network_discovery_cancel", required("protocol_version", &K::protocol_version),
                 required("job_id", &K::job_id), required("attempt", &K::attempt),
                 required("lease_token", &K::lease_token));
}

}  // namespace vimo::server
