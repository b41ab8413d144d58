// Reports of a network discovery job: progress, result chunks and completion. They carry neither
// `device_id` nor `envelope`; the job is named by the five members that open each of them.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "shared/base/secret_string.h"
#include "shared/json/describe.h"
#include "shared/records/network_discovery.h"
#include "shared/records/secret_json.h"

namespace vimo::agent {

// `protocol_version` is 1; `job_id`, `attempt` and `lease_token` are those of the start command;
// `sequence` numbers every report of one job, from 0. The lease token is held as a secret (wiped
// on release), as in the start command.
struct NetworkDiscoveryProgress {
  std::uint32_t protocol_version = 0;
  std::string job_id;
  std::uint32_t attempt = 0;
  SecretString lease_token;
  std::uint64_t sequence = 0;
  NetworkDiscoveryPhase phase = NetworkDiscoveryPhase::Validating;
  std::uint32_t targets_total = 0;
  std::uint32_t targets_completed = 0;
  std::uint32_t targets_responsive = 0;
  std::vector<std::string> warnings;
  friend bool operator==(const NetworkDiscoveryProgress&, const NetworkDiscoveryProgress&) = default;
};

// One chunk of findings (at most 100 observations).
struct NetworkDiscoveryResult {
  std::uint32_t protocol_version = 0;
  std::string job_id;
  std::uint32_t attempt = 0;
  SecretString lease_token;
  std::uint64_t sequence = 0;
  std::vector<NetworkDiscoveryObservation> observations;
  std::vector<NetworkDiscoveryTargetError> errors;
  bool final_chunk = false;
  friend bool operator==(const NetworkDiscoveryResult&, const NetworkDiscoveryResult&) = default;
};

// The end of a job with its outcome.
struct NetworkDiscoveryComplete {
  std::uint32_t protocol_version = 0;
  std::string job_id;
  std::uint32_t attempt = 0;
  SecretString lease_token;
  std::uint64_t sequence = 0;
  NetworkDiscoveryOutcome outcome = NetworkDiscoveryOutcome::Succeeded;
  std::uint32_t targets_total = 0;
  std::uint32_t targets_completed = 0;
  std::uint32_t targets_responsive = 0;
  std::optional<std::string> error_summary;
  friend bool operator==(const NetworkDiscoveryComplete&, const NetworkDiscoveryComplete&) = default;
};

constexpr auto json_record(const NetworkDiscoveryProgress*) {
  using namespace json;
  using K = NetworkDiscoveryProgress;
  return kind<K>("network_discovery_progress", required("protocol_version", &K::protocol_version),
                 required("job_id", &K::job_id), required("attempt", &K::attempt),
                 required("lease_token", &K::lease_token), required("sequence", &K::sequence),
                 required("phase", &K::phase), required("targets_total", &K::targets_total),
                 required("targets_completed", &K::targets_completed),
                 required("targets_responsive", &K::targets_responsive), defaulted("warnings", &K::warnings));
}
constexpr auto json_record(const NetworkDiscoveryResult*) {
  using namespace json;
  using K = NetworkDiscoveryResult;
  return kind<K>("network_discovery_result", required("protocol_version", &K::protocol_version),
                 required("job_id", &K::job_id), required("attempt", &K::attempt),
                 required("lease_token", &K::lease_token), required("sequence", &K::sequence),
                 required("observations", &K::observations), defaulted("errors", &K::errors),
                 defaulted("final_chunk", &K::final_chunk));
}
constexpr auto json_record(const NetworkDiscoveryComplete*) {
  using namespace json;
  using K = NetworkDiscoveryComplete;
  return kind<K>(
      "network_discovery_complete", required("protocol_version", &K::protocol_version), required("job_id", &K::job_id),
      required("attempt", &K::attempt), required("lease_token", &K::lease_token), required("sequence", &K::sequence),
      required("outcome", &K::outcome), required("targets_total", &K::targets_total),
      required("targets_completed", &K::targets_completed), required("targets_responsive", &K::targets_responsive),
      optional_defaulted("error_summary", &K::error_summary, WhenNone::leave_out));
}

}  // namespace vimo::agent
