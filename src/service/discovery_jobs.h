// The network-discovery jobs of one server session, keyed by job id as the server sent it, and the
// two commands that start and cancel them.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>

#include <boost/asio/thread_pool.hpp>

#include "shared/messages/server_discovery.h"
#include "src/base/async_sync.h"
#include "src/base/session_feature.h"
#include "src/inventory/network_discovery.h"
#include "src/net/agent_sender.h"

namespace vimo {

// One network-discovery job. The lease token is compared and echoed, never logged.
struct DiscoveryJob {
  SecretString lease_token;
  std::shared_ptr<std::atomic<bool>> cancel;
  TaskHandle task;
  std::uint32_t attempt = 0;
};

inline constexpr std::string_view kSnmpNeedsTls = "SNMP discovery credentials require a TLS server connection";

class DiscoveryJobs final : public SessionFeature {
 public:
  // Each job's cancel flag is raised; a job gets `discovery_grace` to end, then it is aborted.
  Task<void> shutdown(const SessionTimings& timings) override;

  // Starts the job unless it is already running with the same attempt and lease token. A job with
  // SNMP tasks on a session whose server URL is not https:// is refused with one completion report
  // and nothing else. A job that runs under the same id is cancelled, aborted and awaited first.
  Task<void> start(const server::NetworkDiscoveryStart& command, const std::string& server_url, AgentSender& sender,
                   boost::asio::thread_pool& blocking);

  // Raises the flag of the job with this id, attempt and lease token; anything else is ignored.
  Task<void> cancel(const server::NetworkDiscoveryCancel& command);

  Locked<std::unordered_map<std::string, DiscoveryJob>> jobs;
  // What the runs read besides their command; tests replace the interfaces and the neighbour cache.
  // The socket budget is shared by all of the session's jobs.
  inventory::DiscoveryRunOptions run_options{
      .interfaces = {}, .neighbor_cache = {}, .sockets = inventory::SocketBudget::for_open_file_limit()};
};

}  // namespace vimo
