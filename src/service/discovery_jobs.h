// The network-discovery jobs of one server session, keyed by job id as the server sent it.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>

#include "src/base/async_sync.h"
#include "src/base/session_feature.h"

namespace vimo {

// One running network-discovery job.
struct DiscoveryJob {
  std::string lease_token;
  std::shared_ptr<std::atomic<bool>> cancel;
  TaskHandle task;
  std::uint32_t attempt = 0;
};

class DiscoveryJobs final : public SessionFeature {
 public:
  // Each job's cancel flag is raised; a job gets `discovery_grace` to end, then it is aborted.
  Task<void> shutdown(const SessionTimings& timings) override;

  Locked<std::unordered_map<std::string, DiscoveryJob>> jobs;
};

}  // namespace vimo
