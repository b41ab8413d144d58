#include "src/service/discovery_jobs.h"

namespace vimo {

Task<void> DiscoveryJobs::shutdown(const SessionTimings& timings) {
  auto running = co_await take_all(jobs);
  for (auto& [id, job] : running) {
    if (job.cancel) job.cancel->store(true);
    if (!co_await job.task.wait_for(timings.discovery_grace)) job.task.abort();
  }
}

}  // namespace vimo
