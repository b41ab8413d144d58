// One network-discovery job, from the server's start command to its completion report: the
// protocol version, the scope's validation, the neighbour cache, TCP connect probes and SNMP
// enrichment of every target under a concurrency limit, a deadline and the job's cancel flag, and
// the progress, result and completion reports.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include <boost/asio/thread_pool.hpp>

#include "shared/messages/server_discovery.h"
#include "shared/records/network_discovery.h"
#include "src/base/runtime.h"
#include "src/inventory/discovery_scope.h"
#include "src/inventory/neighbor_cache.h"
#include "src/net/agent_sender.h"

namespace vimo::inventory {

inline constexpr std::uint32_t kDiscoveryProtocolVersion = 1;
inline constexpr std::uint32_t kProgressEvery = 64;

using CancelFlag = std::shared_ptr<std::atomic<bool>>;

struct DiscoveryRunOptions {
  // Where the interface list and `arp` run.
  boost::asio::thread_pool* blocking = nullptr;
  // The endpoint's own interfaces; `list_network_interfaces` when unset.
  std::function<std::vector<NicInfo>()> interfaces;
  // The neighbour cache; `arp -an` within its limit when unset.
  std::function<NeighborMap()> neighbor_cache;
  // How often a running probe looks at the cancel flag.
  std::chrono::milliseconds cancel_poll{25};
};

// The task body of one job. Reports go through `sender`; nothing is logged, nothing is written.
// The flag is only read here.
Task<void> run_network_discovery(server::NetworkDiscoveryStart command, CancelFlag cancel, AgentSender sender,
                                 DiscoveryRunOptions options);

// The reads shared by every probe of a run.
struct ProbePlan {
  std::vector<std::uint16_t> tcp_ports;
  std::vector<NetworkDiscoverySnmpTask> snmp_tasks;
  std::uint64_t connect_timeout_ms = 0;
};

// One target: its open ports, then the first SNMP task that gives facts. None when nothing
// answered and no MAC is known, or when the flag is raised.
Task<std::optional<NetworkDiscoveryObservation>> probe_target(IpAddress address, std::optional<std::string> mac,
                                                              std::shared_ptr<const ProbePlan> plan, CancelFlag cancel);

// `probe_target` cut off at the deadline or within `poll` of the flag being raised.
Task<std::optional<NetworkDiscoveryObservation>> probe_with_deadline(IpAddress address, std::optional<std::string> mac,
                                                                     std::chrono::steady_clock::time_point deadline,
                                                                     std::shared_ptr<const ProbePlan> plan,
                                                                     CancelFlag cancel, std::chrono::milliseconds poll);

}  // namespace vimo::inventory
