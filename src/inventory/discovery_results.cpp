#include "src/inventory/discovery_results.h"

#include <algorithm>

#include "shared/messages/agent_message.h"

namespace vimo::inventory {

namespace {

agent::NetworkDiscoveryResult chunk_message(const DiscoveryJobIdentity& job, std::uint64_t sequence,
                                            std::vector<NetworkDiscoveryObservation> observations,
                                            std::vector<NetworkDiscoveryTargetError> errors, bool final_chunk) {
  agent::NetworkDiscoveryResult m;
  m.protocol_version = 1;
  m.job_id = job.job_id;
  m.attempt = job.attempt;
  m.lease_token = job.lease_token;
  m.sequence = sequence;
  m.observations = std::move(observations);
  m.errors = std::move(errors);
  m.final_chunk = final_chunk;
  return m;
}

Task<void> queue(AgentSender& sender, agent::NetworkDiscoveryResult message, std::uint64_t& sequence) {
  AgentMessage out = std::move(message);
  (void)co_await sender.send(std::move(out));  // a closed queue drops it
  ++sequence;
}

}  // namespace

Task<void> send_discovery_results(const DiscoveryJobIdentity& job, std::uint32_t max_chunk_bytes, ResultBatch& batch,
                                  std::uint64_t& sequence, AgentSender& sender) {
  auto& pending = batch.observations;
  if (pending.empty()) {
    if (!batch.errors.empty()) {
      auto message = chunk_message(job, sequence, {}, std::move(batch.errors), batch.final);
      batch.errors.clear();
      co_await queue(sender, std::move(message), sequence);
    }
    co_return;
  }
  while (!pending.empty()) {
    std::size_t n = std::min(kObservationsPerChunk, pending.size());
    bool sent = false;
    while (n > 0) {
      const bool last = n == pending.size();
      std::vector<NetworkDiscoveryObservation> chunk(pending.begin(), pending.begin() + static_cast<std::ptrdiff_t>(n));
      auto message =
          chunk_message(job, sequence, std::move(chunk),
                        last ? batch.errors : std::vector<NetworkDiscoveryTargetError>{}, last && batch.final);
      AgentMessage measured = std::move(message);
      const std::size_t length = agent_message_to_string(measured).size();
      if (length <= max_chunk_bytes) {
        pending.erase(pending.begin(), pending.begin() + static_cast<std::ptrdiff_t>(n));
        if (last) batch.errors.clear();
        auto ready = std::get<agent::NetworkDiscoveryResult>(std::move(measured));
        co_await queue(sender, std::move(ready), sequence);
        sent = true;
        break;
      }
      n /= 2;
    }
    if (!sent) pending.pop_front();  // one observation too large to report on its own
  }
  // Errors whose chunk never went out (its observations were all too large) still go.
  if (!batch.errors.empty()) {
    auto message = chunk_message(job, sequence, {}, std::move(batch.errors), batch.final);
    batch.errors.clear();
    co_await queue(sender, std::move(message), sequence);
  }
}

}  // namespace vimo::inventory
