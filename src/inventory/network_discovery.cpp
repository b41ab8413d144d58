#include "src/inventory/network_discovery.h"

#include <algorithm>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "src/base/async_queue.h"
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

enum class PortState { Open, Closed, NoSocket };

// Whether a TCP connection to the port is accepted within the time-out; it is closed at once. No
// socket to be had (the process's descriptors are used up) is not a closed port. The time-out
// cancels the connect from a plain callback on the probe's strand, so a probe costs no extra
// coroutine per port.
Task<PortState> port_open(const IpAddress& address, std::uint16_t port, std::chrono::milliseconds timeout,
                          SocketBudget* budget) {
  SocketBudget::Slot slot;
  if (budget != nullptr) slot = co_await budget->acquire();
  auto ex = co_await boost::asio::this_coro::executor;
  const tcp::endpoint endpoint(address, port);
  auto socket = std::make_shared<tcp::socket>(ex);
  boost::system::error_code ec;
  socket->open(endpoint.protocol(), ec);
  if (ec) {
    const bool exhausted = ec == boost::system::errc::too_many_files_open ||
                           ec == boost::system::errc::too_many_files_open_in_system ||
                           ec == boost::system::errc::no_buffer_space || ec == boost::system::errc::not_enough_memory;
    co_return exhausted ? PortState::NoSocket : PortState::Closed;
  }
  boost::asio::steady_timer timer(ex, timeout);
  timer.async_wait([socket](const boost::system::error_code& waited) {
    if (!waited) socket->cancel();
  });
  auto [failed] = co_await socket->async_connect(endpoint, kTuple);
  timer.cancel();
  // An aborted probe (the run stopped) ends here rather than going on to its next port.
  auto state = co_await boost::asio::this_coro::cancellation_state;
  if (state.cancelled() != boost::asio::cancellation_type::none) {
    throw boost::system::system_error(boost::asio::error::operation_aborted);
  }
  co_return failed ? PortState::Closed : PortState::Open;
}

// Returns once the flag is raised (looked at every `poll`) or the deadline has passed.
Task<void> watch_stop(CancelFlag cancel, std::chrono::milliseconds poll,
                      std::chrono::steady_clock::time_point deadline) {
  auto ex = co_await boost::asio::this_coro::executor;
  boost::asio::steady_timer timer(ex);
  while (!cancelled(cancel)) {
    const auto now = std::chrono::steady_clock::now();
    if (now >= deadline) co_return;
    timer.expires_at(std::min(deadline, now + poll));
    co_await timer.async_wait(boost::asio::use_awaitable);
  }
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
  // Compared before subtracting: a deadline far in the past or future is saturated, and the
  // difference of a saturated one to now does not fit.
  const auto deadline = command.deadline.to_sys();
  const auto wall_now = std::chrono::system_clock::now();
  if (deadline < wall_now) return first_limit;
  const auto left = deadline - wall_now;
  const auto runtime = std::chrono::milliseconds(command.limits.max_runtime_ms);
  if (left >= runtime) return first_limit;
  return now + std::chrono::duration_cast<std::chrono::steady_clock::duration>(left);
}

// The probe tasks of a run. Those still running when the run stops (its deadline, its flag) or
// goes (it was aborted) are aborted with it.
class ProbeTasks {
 public:
  ProbeTasks() {
    auto [tx, rx] = make_queue<ProbeOutcome>(kMaxConcurrency + 1);
    tx_ = std::move(tx);
    rx_ = std::move(rx);
  }
  ~ProbeTasks() { abort_all(); }
  ProbeTasks(const ProbeTasks&) = delete;
  ProbeTasks& operator=(const ProbeTasks&) = delete;

  void spawn(const boost::asio::any_io_executor& ex, IpAddress address, std::optional<std::string> mac,
             std::shared_ptr<const ProbePlan> plan, CancelFlag cancel) {
    std::erase_if(tasks_, [](const TaskHandle& t) { return t.finished(); });
    tasks_.push_back(
        TaskHandle::spawn(ex, body(tx_, std::move(address), std::move(mac), std::move(plan), std::move(cancel))));
    ++running_;
  }

  std::size_t running() const { return running_; }

  // The next probe to end, in completion order. Cancellable: a cancelled wait takes nothing.
  Task<ProbeOutcome> next() {
    auto outcome = co_await rx_.receive();
    --running_;
    co_return outcome ? std::move(*outcome) : ProbeOutcome{};
  }

  // Aborts every running probe and gives the outcomes of those that had ended already; the rest
  // (`running()` of them afterwards) ended without an observation.
  std::vector<ProbeOutcome> stop() {
    abort_all();
    std::vector<ProbeOutcome> ended;
    while (auto outcome = rx_.try_receive()) {
      --running_;
      ended.push_back(std::move(*outcome));
    }
    return ended;
  }
  void forget_running() { running_ = 0; }

 private:
  void abort_all() {
    for (auto& task : tasks_) task.abort();
  }

  // A probe that ends by a fault counts as ended without an observation.
  static Task<void> body(QueueSender<ProbeOutcome> tx, IpAddress address, std::optional<std::string> mac,
                         std::shared_ptr<const ProbePlan> plan, CancelFlag cancel) {
    ProbeOutcome outcome;
    try {
      outcome.observation = co_await probe_target(address, mac, plan, cancel);
    } catch (const boost::system::system_error& e) {
      if (e.code() == boost::asio::error::operation_aborted) throw;  // the run stopped or was aborted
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
    for (;;) {
      if (cancelled(cancel)) co_return std::nullopt;
      const PortState state = co_await port_open(address, port, timeout, plan->sockets.get());
      if (state == PortState::Open) observation.responsive_tcp_ports.push_back(port);
      if (state != PortState::NoSocket) break;
      // Not probed: tried again once descriptors are free, until the run's deadline stops it.
      co_await sleep_for(kNoSocketPause);
    }
  }
  const std::string text = address.to_string();
  std::optional<json::JsonValue> facts;
  for (const auto& task : plan->snmp_tasks) {
    if (task.target && *task.target != text) continue;
    if (cancelled(cancel)) co_return std::nullopt;
    SocketBudget::Slot slot;
    if (plan->sockets) slot = co_await plan->sockets->acquire();
    auto enriched = co_await snmp_enrich_host(plan->connect_timeout_ms, task, address);
    slot.release();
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

namespace {

// The next probe's outcome, or none once the run must stop. One watch of the flag and the deadline
// serves the whole run; the probes themselves keep no timer of their own beyond their connect's.
Task<std::optional<std::optional<ProbeOutcome>>> next_or_stop(ProbeTasks& probes, CancelFlag cancel,
                                                              std::chrono::milliseconds poll,
                                                              std::chrono::steady_clock::time_point deadline) {
  auto first = co_await (probes.next() || watch_stop(std::move(cancel), poll, deadline));
  if (first.index() == 1) co_return std::optional<ProbeOutcome>();
  co_return std::optional<ProbeOutcome>(std::move(std::get<0>(first)));
}

}  // namespace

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
  plan->sockets = options.sockets;
  const std::shared_ptr<const ProbePlan> shared_plan = plan;

  auto ex = co_await boost::asio::this_coro::executor;
  ProbeTasks probes;
  ResultBatch pending;
  std::uint32_t snmp_count = 0;
  std::size_t next_target = 0;
  // Once the deadline passes or the flag is raised the run stops: the probes still running are
  // aborted and count as ended without an observation, after those that had ended already.
  std::vector<ProbeOutcome> ended;
  bool stopped = false;
  for (;;) {
    while (!stopped && probes.running() < command.limits.target_concurrency && !cancelled(cancel) &&
           std::chrono::steady_clock::now() < deadline && next_target < targets.size()) {
      const IpAddress& address = targets[next_target++];
      std::optional<std::string> mac;
      if (auto found = neighbors.find(address); found != neighbors.end()) mac = found->second;
      probes.spawn(ex, address, std::move(mac), shared_plan, cancel);
    }
    ProbeOutcome outcome;
    if (!ended.empty()) {
      outcome = std::move(ended.back());
      ended.pop_back();
    } else if (stopped || probes.running() == 0) {
      break;
    } else {
      std::optional<ProbeOutcome> next = co_await on_own_strand<std::optional<ProbeOutcome>>(
          next_or_stop(probes, cancel, options.cancel_poll, deadline));
      if (!next) {
        stopped = true;
        std::vector<ProbeOutcome> done = probes.stop();
        ended.resize(probes.running());
        probes.forget_running();
        for (auto& o : done) ended.push_back(std::move(o));
        continue;
      }
      outcome = std::move(*next);
    }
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
