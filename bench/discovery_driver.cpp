// One discovery job or one SNMP enrichment, run the way the agent runs them, for bench/discovery.sh.
//
//   discovery_driver scan CIDR PORTS CONCURRENCY TIMEOUT_MS
//       prints the responsive addresses, then "elapsed_ms N" and "max_rss_kib N"
//   discovery_driver snmp TARGET USER AUTH AUTH_SECRET PRIV PRIV_SECRET TIMEOUT_MS
//       prints "facts_bytes N" and "elapsed_ms N"
#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <iostream>
#include <sstream>
#include <string>

#include <boost/asio/detached.hpp>

#include "shared/messages/agent_message.h"
#include "src/base/runtime.h"
#include "src/inventory/network_discovery.h"
#include "src/inventory/snmp.h"

namespace {

using namespace vimo;

Task<void> drain(inventory::CancelFlag cancel, server::NetworkDiscoveryStart command, AgentSender tx,
                 boost::asio::thread_pool& pool) {
  inventory::DiscoveryRunOptions options;
  options.blocking = &pool;
  co_await inventory::run_network_discovery(std::move(command), cancel, std::move(tx), std::move(options));
}

Task<void> collect(AgentReceiver& rx, std::vector<std::string>& responsive) {
  while (auto m = co_await rx.receive()) {
    if (auto* r = std::get_if<agent::NetworkDiscoveryResult>(&*m)) {
      for (const auto& o : r->observations) responsive.push_back(o.ip_address);
    }
    if (std::holds_alternative<agent::NetworkDiscoveryComplete>(*m)) break;
  }
}

Task<void> enrich(std::optional<Result<json::JsonValue>>& out, NetworkDiscoverySnmpTask task, std::uint64_t timeout,
                  boost::asio::ip::address target) {
  out.emplace(co_await inventory::snmp_enrich_host(timeout, task, target));
}

long max_rss_kib() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  return usage.ru_maxrss;
}

int scan(char** argv) {
  server::NetworkDiscoveryStart command;
  command.protocol_version = 1;
  command.job_id = "bench";
  command.attempt = 1;
  command.deadline = json::UtcTime::from_sys(std::chrono::system_clock::now() + std::chrono::hours(1));
  command.scope.cidrs = {argv[2]};
  std::stringstream ports(argv[3]);
  for (std::string p; std::getline(ports, p, ',');) command.scope.tcp_ports.push_back(std::stoi(p));
  command.limits = NetworkDiscoveryLimits{65'536, static_cast<std::uint16_t>(std::stoi(argv[4])), std::stoull(argv[5]),
                                          1'800'000, 4'194'304};
  auto runtime = Runtime::create().value();
  auto [tx, rx] = make_agent_queue(1 << 16);
  auto cancel = std::make_shared<std::atomic<bool>>(false);
  std::vector<std::string> responsive;
  const auto started = std::chrono::steady_clock::now();
  boost::asio::co_spawn(runtime->executor(), drain(cancel, command, std::move(tx), runtime->blocking_pool()),
                        boost::asio::detached);
  runtime->block_on(collect(rx, responsive));
  const auto elapsed = std::chrono::steady_clock::now() - started;
  for (const auto& ip : responsive) std::cout << ip << "\n";
  std::cout << "elapsed_ms " << std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count() << "\n";
  std::cout << "max_rss_kib " << max_rss_kib() << "\n";
  runtime->shutdown();
  return 0;
}

int snmp(char** argv) {
  NetworkDiscoverySnmpTask task;
  task.credential_profile_id = "bench";
  task.credential.version = SnmpVersion::V3;
  task.credential.username = argv[3];
  task.credential.auth_protocol = argv[4];
  task.credential.auth_secret = SecretString(argv[5]);
  task.credential.privacy_protocol = argv[6];
  task.credential.privacy_secret = SecretString(argv[7]);
  auto runtime = Runtime::create().value();
  std::optional<Result<json::JsonValue>> facts;
  const auto started = std::chrono::steady_clock::now();
  runtime->block_on(enrich(facts, task, std::stoull(argv[8]), boost::asio::ip::make_address(argv[2])));
  const auto elapsed = std::chrono::steady_clock::now() - started;
  if (!facts->ok()) {
    std::cerr << facts->error().chain_text() << "\n";
    return 1;
  }
  std::cout << "facts_bytes " << (**facts).to_string().size() << "\n";
  std::cout << "elapsed_ms " << std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count() << "\n";
  runtime->shutdown();
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "scan" && argc == 6) return scan(argv);
  if (mode == "snmp" && argc == 9) return snmp(argv);
  std::cerr << "usage: discovery_driver scan CIDR PORTS CONCURRENCY TIMEOUT_MS\n"
               "       discovery_driver snmp TARGET USER AUTH AUTH_SECRET PRIV PRIV_SECRET TIMEOUT_MS\n";
  return 2;
}
