#include "src/service/discovery_jobs.h"

#include <boost/asio/this_coro.hpp>

namespace vimo {

namespace {

bool secured(std::string_view server_url) { return server_url.substr(0, 8) == "https://"; }

}  // namespace

Task<void> DiscoveryJobs::shutdown(const SessionTimings& timings) {
  auto running = co_await take_all(jobs);
  for (auto& [id, job] : running) {
    if (job.cancel) job.cancel->store(true, std::memory_order_relaxed);
    if (!co_await job.task.wait_for(timings.discovery_grace)) job.task.abort();
  }
}

Task<void> DiscoveryJobs::start(const server::NetworkDiscoveryStart& command, const std::string& server_url,
                                AgentSender& sender, boost::asio::thread_pool& blocking) {
  if (!command.snmp_tasks.empty() && !secured(server_url)) {
    agent::NetworkDiscoveryComplete refusal;
    refusal.protocol_version = inventory::kDiscoveryProtocolVersion;
    refusal.job_id = command.job_id;
    refusal.attempt = command.attempt;
    refusal.lease_token = command.lease_token;
    refusal.sequence = 0;
    refusal.outcome = NetworkDiscoveryOutcome::Failed;
    refusal.error_summary = std::string(kSnmpNeedsTls);
    AgentMessage message = std::move(refusal);
    (void)co_await sender.send(std::move(message));
    co_return;
  }

  auto access = co_await jobs.lock();
  auto& map = *access;
  if (auto found = map.find(command.job_id); found != map.end()) {
    DiscoveryJob& old = found->second;
    if (old.attempt == command.attempt && old.lease_token == command.lease_token && !old.task.finished()) co_return;
    DiscoveryJob replaced = std::move(old);
    map.erase(found);
    if (replaced.cancel) replaced.cancel->store(true, std::memory_order_relaxed);
    replaced.task.abort();
    co_await replaced.task.wait();
  }

  auto flag = std::make_shared<std::atomic<bool>>(false);
  inventory::DiscoveryRunOptions options = run_options;
  options.blocking = &blocking;
  server::NetworkDiscoveryStart copy = command;
  AgentSender run_sender = sender;
  auto ex = co_await boost::asio::this_coro::executor;
  Task<void> body = inventory::run_network_discovery(std::move(copy), flag, std::move(run_sender), std::move(options));
  DiscoveryJob job;
  job.lease_token = command.lease_token;
  job.cancel = flag;
  job.task = TaskHandle::spawn(ex, std::move(body));
  job.attempt = command.attempt;
  map.insert_or_assign(command.job_id, std::move(job));
}

Task<void> DiscoveryJobs::cancel(const server::NetworkDiscoveryCancel& command) {
  auto access = co_await jobs.lock();
  auto found = access->find(command.job_id);
  if (found == access->end()) co_return;
  const DiscoveryJob& job = found->second;
  if (job.attempt == command.attempt && job.lease_token == command.lease_token && job.cancel) {
    job.cancel->store(true, std::memory_order_relaxed);
  }
}

}  // namespace vimo
