// Delivery of a discovery run's findings: "network_discovery_result" reports of at most 100
// observations, each no longer than the job's `max_chunk_bytes` as compact JSON, numbered from the
// run's sequence counter.
#pragma once

#include <cstdint>
#include <deque>
#include <string>
#include <vector>

#include "shared/base/secret_string.h"
#include "shared/records/network_discovery.h"
#include "src/base/runtime.h"
#include "src/net/agent_sender.h"

namespace vimo::inventory {

inline constexpr std::size_t kObservationsPerChunk = 100;

// What every report of one job repeats.
struct DiscoveryJobIdentity {
  std::string job_id;
  std::uint32_t attempt = 0;
  SecretString lease_token;
};

struct ResultBatch {
  std::deque<NetworkDiscoveryObservation> observations;  // consumed
  std::vector<NetworkDiscoveryTargetError> errors;       // sent with the last chunk
  bool final = false;                                    // the last chunk ends the job's results
};

// Queues the batch as reports, waiting for room. A chunk that does not fit is halved until it
// does; an observation that does not fit alone is dropped and takes no number. Every report
// queued (also into a closed queue, where it is dropped) takes `sequence` and advances it.
Task<void> send_discovery_results(const DiscoveryJobIdentity& job, std::uint32_t max_chunk_bytes, ResultBatch& batch,
                                  std::uint64_t& sequence, AgentSender& sender);

}  // namespace vimo::inventory
