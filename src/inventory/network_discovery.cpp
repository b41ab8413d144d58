#include "src/inventory/network_discovery.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "src/base/async_sync.h"
#include "src/inventory/discovery_results.h"
#include "src/inventory/snmp.h"
#include "src/inventory/tool_output.h"
#include "src/platform/network_interfaces.h"

namespace vimo::inventory {

namespace {

using namespace boost::asio::experimental::awaitable_operators;
using boost::asio::ip::tcp;
constexpr auto kTuple = boost::asio::as_tuple(boost::asio::use_awaitable);

bool cancelled(const CancelFlag& flag) { return flag && flag->load(std::memory_order_relaxed); }

// What one probe task hands back to the run.
struct ProbeOutcome {
  std::optional<NetworkDiscoveryObservation> observation;
};

// Whether a TCP connection to the port is accepted within the time-out; it is closed at once.
Task<bool> port_open(const IpAddress& address, std::uint16_t port, std::chrono::milliseconds timeout) {
  auto ex = co_await boost::asio::this_coro::executor;
  tcp::socket socket(ex);
  boost::asio::steady_timer timer(ex, timeout);
  const tcp::endpoint endpoint(address, port);
  auto race = socket.async_connect(endpoint, kTuple) || timer.async_wait(kTuple);
  auto outcome = co_await std::move(race);
  if (outcome.index() != 0) co_return false;
  auto [ec] = std::get<0>(outcome);
  co_return !ec;
}

// Returns once the flag is raised, looking every `poll`.
Task<void> watch_cancel(CancelFlag cancel, std::chrono::milliseconds poll) {
  auto ex = co_await boost::asio::this_coro::executor;
  boost::asio::steady_timer timer(ex);
  while (!cancelled(cancel)) {
    timer.expires_after(poll);
    co_await timer.async_wait(boost::asio::use_awaitable);
  }
}

Task<void> wait_until(std::chrono::steady_clock::time_point deadline) {
  auto ex = co_await boost::asio::this_coro::executor;
  boost::asio::steady_timer timer(ex, deadline);
  co_await timer.async_wait(boost::asio::use_awaitable);
}

struct JobReporter {
  DiscoveryJobIdentity job;
  std::uint32_t max_chunk_bytes = 0;
  AgentSender& sender;
  std::uint64_t sequence = 0;
  std::uint32_t total = 0;
  std::uint32_t completed = 0;
  std::uint32_t responsive = 0;

  Task<void> send(AgentMessage message) {
    (void)co_await sender.send(std::move(message));  // a closed queue drops it; the number still goes
    ++sequence;
  }

  Task<void> progress(NetworkDiscoveryPhase phase) {
    agent::NetworkDiscoveryProgress p;
    p.protocol_version = kDiscoveryProtocolVersion;
    p.job_id = job.job_id;
    p.attempt = job.attempt;
    p.lease_token = job.lease_token;
    p.sequence = sequence;
    p.phase = phase;
    p.targets_total = total;
    p.targets_completed = completed;
    p.targets_responsive = responsive;
    AgentMessage m = std::move(p);
    co_await send(std::move(m));
  }

  Task<void> complete(NetworkDiscoveryOutcome outcome, std::optional<std::string> summary) {
    agent::NetworkDiscoveryComplete c;
    c.protocol_version = kDiscoveryProtocolVersion;
    c.job_id = job.job_id;
    c.attempt = job.attempt;
    c.lease_token = job.lease_token;
    c.sequence = sequence;
    c.outcome = outcome;
    c.targets_total = total;
    c.targets_completed = completed;
    c.targets_responsive = responsive;
    c.error_summary = std::move(summary);
    AgentMessage m = std::move(c);
    co_await send(std::move(m));
  }

  Task<void> results(ResultBatch& batch) {
    co_await send_discovery_results(job, max_chunk_bytes, batch, sequence, sender);
  }
};

// The effective deadline: `max_runtime_ms` from now, or the command's deadline when that comes
// first and is still ahead.
std::chrono::steady_clock::time_point effective_deadline(const server::NetworkDiscoveryStart& command) {
  const auto now = std::chrono::steady_clock::now();
  const auto first_limit = now + std::chrono::milliseconds(command.limits.max_runtime_ms);
  const auto left = command.deadline.to_sys() - std::chrono::system_clock::now();
  if (left < std::chrono::system_clock::duration::zero()) return first_limit;
  return std::min(first_limit, now + std::chrono::duration_cast<std::chrono::steady_clock::duration>(left));
}

// The probe tasks of a run. Those still running when the run goes (it was aborted) are aborted
// with it.
class ProbeTasks {
 public:
  ProbeTasks() {
    auto [tx, rx] = make_queue<ProbeOutcome>(kMaxConcurrency + 1);
    tx_ = std::move(tx);
    rx_ = std::move(rx);
  }
  ~ProbeTasks() {
    for (auto& task : tasks_) task.abort();
  }
  ProbeTasks(const ProbeTasks&) = delete;
  ProbeTasks& operator=(const ProbeTasks&) = delete;

  void spawn(const boost::asio::any_io_executor& ex, IpAddress address, std::optional<std::string> mac,
             std::chrono::steady_clock::time_point deadline, std::shared_ptr<const ProbePlan> plan, CancelFlag cancel,
             std::chrono::milliseconds poll) {
    std::erase_if(tasks_, [](const TaskHandle& t) { return t.finished(); });
    tasks_.push_back(TaskHandle::spawn(
        ex, body(tx_, std::move(address), std::move(mac), deadline, std::move(plan), std::move(cancel), poll)));
    ++running_;
  }

  std::size_t running() const { return running_; }

  // The next probe to end, in completion order.
  Task<ProbeOutcome> next() {
    auto outcome = co_await rx_.receive();
    --running_;
    co_return outcome ? std::move(*outcome) : ProbeOutcome{};
  }

 private:
  // A probe that ends by a fault counts as ended without an observation.
  static Task<void> body(QueueSender<ProbeOutcome> tx, IpAddress address, std::optional<std::string> mac,
                         std::chrono::steady_clock::time_point deadline, std::shared_ptr<const ProbePlan> plan,
                         CancelFlag cancel, std::chrono::milliseconds poll) {
    ProbeOutcome outcome;
    try {
      outcome.observation = co_await probe_with_deadline(address, mac, deadline, plan, cancel, poll);
    } catch (const boost::system::system_error& e) {
      if (e.code() == boost::asio::error::operation_aborted) throw;  // the run itself was aborted
      outcome.observation.reset();
    } catch (const std::exception&) {
      outcome.observation.reset();
    }
    (void)co_await tx.send(std::move(outcome));
  }

  QueueSender<ProbeOutcome> tx_;
  QueueReceiver<ProbeOutcome> rx_;
  std::vector<TaskHandle> tasks_;
  std::size_t running_ = 0;
};

}  // namespace

Task<std::optional<NetworkDiscoveryObservation>> probe_target(IpAddress address, std::optional<std::string> mac,
                                                              std::shared_ptr<const ProbePlan> plan,
                                                              CancelFlag cancel) {
  NetworkDiscoveryObservation observation;
  const auto timeout = std::chrono::milliseconds(plan->connect_timeout_ms);
  for (const std::uint16_t port : plan->tcp_ports) {
    if (cancelled(cancel)) co_return std::nullopt;
    const bool open = co_await port_open(address, port, timeout);
    if (open) observation.responsive_tcp_ports.push_back(port);
  }
  const std::string text = address.to_string();
  std::optional<json::JsonValue> facts;
  for (const auto& task : plan->snmp_tasks) {
    if (task.target && *task.target != text) continue;
    if (cancelled(cancel)) co_return std::nullopt;
    auto enriched = co_await snmp_enrich_host(plan->connect_timeout_ms, task, address);
    if (!enriched.ok()) continue;
    facts = std::move(*enriched);
    break;
  }
  if (observation.responsive_tcp_ports.empty() && !mac && !facts) co_return std::nullopt;
  observation.ip_address = text;
  observation.mac_address = std::move(mac);
  if (facts) {
    if (const auto* name = facts->get("sys_name"); name != nullptr && name->is_string()) {
      observation.hostname = *name->as_string();
    }
    observation.source = NetworkDiscoverySource::Snmp;
  } else {
    observation.source =
        observation.mac_address ? NetworkDiscoverySource::NeighborCache : NetworkDiscoverySource::TcpConnect;
  }
  observation.snmp_facts = std::move(facts);
  observation.observed_at = json::UtcTime::now();
  co_return observation;
}

Task<std::optional<NetworkDiscoveryObservation>> probe_with_deadline(IpAddress address, std::optional<std::string> mac,
                                                                     std::chrono::steady_clock::time_point deadline,
                                                                     std::shared_ptr<const ProbePlan> plan,
                                                                     CancelFlag cancel,
                                                                     std::chrono::milliseconds poll) {
  auto race = probe_target(address, std::move(mac), plan, cancel) || wait_until(deadline) || watch_cancel(cancel, poll);
  auto first = co_await std::move(race);
  if (first.index() != 0) co_return std::nullopt;
  co_return std::move(std::get<0>(first));
}

Task<void> run_network_discovery(server::NetworkDiscoveryStart command, CancelFlag cancel, AgentSender sender,
                                 DiscoveryRunOptions options) {
  JobReporter report{{command.job_id, command.attempt, command.lease_token}, command.limits.max_chunk_bytes, sender};
  if (command.protocol_version != kDiscoveryProtocolVersion) {
    std::optional<std::string> summary = "unsupported network discovery protocol version";
    co_await report.complete(NetworkDiscoveryOutcome::UnsupportedProtocol, std::move(summary));
    co_return;
  }
  co_await report.progress(NetworkDiscoveryPhase::Validating);

  auto list_interfaces = options.interfaces ? options.interfaces : [] { return list_network_interfaces(); };
  auto validated = co_await spawn_blocking(
      *options.blocking, [&] { return validate_discovery_request(command.scope, command.limits, list_interfaces); });
  if (!validated.ok()) {
    std::optional<std::string> summary = validated.error().chain_text();
    co_await report.complete(NetworkDiscoveryOutcome::Failed, std::move(summary));
    co_return;
  }
  const std::vector<IpAddress> targets = std::move(*validated);

  NeighborMap neighbors;
  if (command.scope.include_neighbor_cache) {
    neighbors = co_await spawn_blocking(*options.blocking, [&] {
      return options.neighbor_cache ? options.neighbor_cache() : read_neighbor_cache(kArpLimit);
    });
  }

  report.total = static_cast<std::uint32_t>(targets.size());
  co_await report.progress(NetworkDiscoveryPhase::HostDetection);

  const auto deadline = effective_deadline(command);
  auto plan = std::make_shared<ProbePlan>();
  plan->tcp_ports = command.scope.tcp_ports;
  plan->snmp_tasks = command.snmp_tasks;
  plan->connect_timeout_ms = command.limits.connect_timeout_ms;
  const std::shared_ptr<const ProbePlan> shared_plan = plan;

  auto ex = co_await boost::asio::this_coro::executor;
  ProbeTasks probes;
  ResultBatch pending;
  std::uint32_t snmp_count = 0;
  std::size_t next_target = 0;
  for (;;) {
    while (probes.running() < command.limits.target_concurrency && !cancelled(cancel) &&
           std::chrono::steady_clock::now() < deadline && next_target < targets.size()) {
      const IpAddress& address = targets[next_target++];
      std::optional<std::string> mac;
      if (auto found = neighbors.find(address); found != neighbors.end()) mac = found->second;
      probes.spawn(ex, address, std::move(mac), deadline, shared_plan, cancel, options.cancel_poll);
    }
    if (probes.running() == 0) break;
    ProbeOutcome outcome = co_await probes.next();
    ++report.completed;
    if (outcome.observation) {
      ++report.responsive;
      if (outcome.observation->source == NetworkDiscoverySource::Snmp) ++snmp_count;
      pending.observations.push_back(std::move(*outcome.observation));
      if (pending.observations.size() == kObservationsPerChunk) {
        pending.final = false;
        co_await report.results(pending);
        pending = ResultBatch{};
      }
    }
    if (report.completed % kProgressEvery == 0) co_await report.progress(NetworkDiscoveryPhase::HostDetection);
  }

  if (!pending.observations.empty() || !pending.errors.empty()) {
    pending.final = true;
    co_await report.results(pending);
  }

  const bool was_cancelled = cancelled(cancel);
  const bool late = std::chrono::steady_clock::now() >= deadline && report.completed < report.total;
  const bool snmp_shortfall = !command.snmp_tasks.empty() && (report.responsive == 0 || snmp_count < report.responsive);
  NetworkDiscoveryOutcome outcome = NetworkDiscoveryOutcome::Succeeded;
  if (was_cancelled) {
    outcome = NetworkDiscoveryOutcome::Cancelled;
  } else if (late || snmp_shortfall) {
    outcome = NetworkDiscoveryOutcome::Partial;
  }
  std::optional<std::string> summary;
  if (late) {
    summary = "discovery deadline reached before all targets completed";
  } else if (snmp_shortfall) {
    summary = "host discovery completed; SNMP enrichment failed for some responsive targets";
  }
  co_await report.complete(outcome, std::move(summary));
}

}  // namespace vimo::inventory
