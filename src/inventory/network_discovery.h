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
#include "src/inventory/network_discovery_sockets.h"
#include "src/net/agent_sender.h"

namespace vimo::inventory {

inline constexpr std::uint32_t kDiscoveryProtocolVersion = 1;
inline constexpr std::uint32_t kProgressEvery = 64;
// How long a probe that got no socket waits before it tries the same port again.
inline constexpr std::chrono::milliseconds kNoSocketPause{100};

using CancelFlag = std::shared_ptr<std::atomic<bool>>;

struct DiscoveryRunOptions {
  // Where the interface list and `arp` run.
  boost::asio::thread_pool* blocking = nullptr;
  // The endpoint's own interfaces; `list_network_interfaces` when unset.
  std::function<std::vector<NicInfo>()> interfaces;
  // The neighbour cache; `arp -an` within its limit when unset.
  std::function<NeighborMap()> neighbor_cache;
  // How often a running job looks at the cancel flag.
  std::chrono::milliseconds cancel_poll{25};
  // The sockets all jobs of the session may hold at once; unbounded when null.
  std::shared_ptr<SocketBudget> sockets;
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
  std::shared_ptr<SocketBudget> sockets;
};

// One target: its open ports, then the first SNMP task that gives facts. None when nothing
// answered and no MAC is known, or when the flag is raised. A port for which no socket could be
// had is tried again after `kNoSocketPause`: it is never taken for a closed one. The run stops a
// probe at its deadline or flag by aborting it.
Task<std::optional<NetworkDiscoveryObservation>> probe_target(IpAddress address, std::optional<std::string> mac,
                                                              std::shared_ptr<const ProbePlan> plan, CancelFlag cancel);

}  // namespace vimo::inventory
