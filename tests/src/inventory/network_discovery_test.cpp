// Discovery runs on a private network: two network namespaces made by the test and joined by a
// veth pair (10.77.0.0/24 and fd77::/64), targets with several addresses served by socat, a real
// snmpd with the v1/v2c community and the v3 users, and the start and cancel commands as the
// dispatcher hands them over. Nothing touches a host interface; the namespaces go even when a test
// fails.
#include "src/inventory/network_discovery.h"

#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <functional>
#include <optional>
#include <thread>

#include <gtest/gtest.h>

#include "shared/messages/agent_message.h"
#include "src/base/unique_fd.h"
#include "src/logging/logging.h"
#include "src/platform/process.h"
#include "src/service/discovery_jobs.h"

#include "tests/src/inventory/snmpd_fixture.h"
#include "tests/support/netns.h"
#include "tests/support/process.h"

namespace vimo::inventory {
namespace {

using vimo::testing::run_process;

const std::string kIp = "/usr/sbin/ip";
constexpr const char* kLease = "lease-token-secret-7f3a";

class DiscoveryNetwork : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    const std::string tag = std::to_string(::getpid());
    agent_ns_ = "vimo-nd-a-" + tag;
    peer_ns_ = "vimo-nd-p-" + tag;
    const std::vector<std::vector<std::string>> steps = {
        {kIp, "netns", "add", agent_ns_},
        {kIp, "netns", "add", peer_ns_},
        {kIp, "-n", agent_ns_, "link", "add", "va", "type", "veth", "peer", "name", "vb", "netns", peer_ns_},
        {kIp, "-n", agent_ns_, "addr", "add", "10.77.0.1/24", "dev", "va"},
        {kIp, "-n", agent_ns_, "addr", "add", "fd77::1/64", "dev", "va", "nodad"},
        {kIp, "-n", agent_ns_, "link", "set", "va", "up"},
        {kIp, "-n", agent_ns_, "link", "set", "lo", "up"},
        {kIp, "-n", peer_ns_, "addr", "add", "10.77.0.2/24", "dev", "vb"},
        {kIp, "-n", peer_ns_, "addr", "add", "10.77.0.3/24", "dev", "vb"},
        {kIp, "-n", peer_ns_, "addr", "add", "fd77::2/64", "dev", "vb", "nodad"},
        {kIp, "-n", peer_ns_, "link", "set", "vb", "up"},
        {kIp, "-n", peer_ns_, "link", "set", "lo", "up"},
        // Known only from the neighbour cache.
        {kIp, "-n", agent_ns_, "neigh", "add", "10.77.0.5", "lladdr", "02:00:5e:10:00:05", "dev", "va", "nud",
         "permanent"},
    };
    for (const auto& step : steps) {
      auto done = run_process(step);
      if (done.status != 0) {
        unavailable_ = "\"" + step[1] + " " + step[2] + " " + step[3] + "...\" failed: " + done.err;
        return;
      }
    }
    auto mac = run_process({kIp, "-n", peer_ns_, "-br", "link", "show", "vb"});
    std::istringstream words(mac.out);
    std::string name, state;
    words >> name >> state >> peer_mac_;
    // socat listeners: 10.77.0.2 on 22, 10.77.0.3 on 80, fd77::2 on 22.
    const std::vector<std::vector<std::string>> listeners = {
        {"TCP4-LISTEN:22,bind=10.77.0.2,fork,reuseaddr", "/dev/null"},
        {"TCP4-LISTEN:80,bind=10.77.0.3,fork,reuseaddr", "/dev/null"},
        {"TCP6-LISTEN:22,bind=[fd77::2],fork,reuseaddr", "/dev/null"},
    };
    for (const auto& l : listeners) {
      auto command = process::Command::captured(kIp, {"netns", "exec", peer_ns_, "/usr/bin/socat", l[0], l[1]});
      command.stdin_mode = process::Stdio::Null;
      auto child = process::Child::spawn(command);
      if (child.ok()) socats_.push_back(std::move(*child));
    }
    snmpd_ = new test::Snmpd({kIp, "netns", "exec", peer_ns_}, "10.77.0.2", "fd77::2", 161);
    // The listeners are up once a connection to each goes through.
    for (int i = 0; i < 100; ++i) {
      auto web = run_process({kIp, "netns", "exec", agent_ns_, "/usr/bin/socat", "-u", "/dev/null",
                              "TCP4:10.77.0.3:80,connect-timeout=0.2"});
      auto ssh = run_process({kIp, "netns", "exec", agent_ns_, "/usr/bin/socat", "-u", "/dev/null",
                              "TCP4:10.77.0.2:22,connect-timeout=0.2"});
      if (web.status == 0 && ssh.status == 0) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  }

  static void TearDownTestSuite() {
    delete snmpd_;
    snmpd_ = nullptr;
    socats_.clear();
    run_process({kIp, "netns", "del", agent_ns_});
    run_process({kIp, "netns", "del", peer_ns_});
  }

  void SetUp() override {
    if (!unavailable_.empty()) GTEST_SKIP() << "network namespaces unavailable here: " << unavailable_;
    ASSERT_TRUE(snmpd_->ready()) << "snmpd did not start in the namespace: "
                                 << vimo::testing::read_file(snmpd_->dir() / "snmpd.log") << snmpd_->last_probe();
  }

  static server::NetworkDiscoveryStart start(std::vector<std::string> cidrs,
                                             std::vector<std::uint16_t> ports = {22, 80}) {
    server::NetworkDiscoveryStart s;
    s.protocol_version = 1;
    s.job_id = "job-1";
    s.attempt = 1;
    s.lease_token = SecretString(kLease);
    s.deadline = json::UtcTime::from_sys(std::chrono::system_clock::now() + std::chrono::hours(1));
    s.scope.cidrs = std::move(cidrs);
    s.scope.tcp_ports = std::move(ports);
    s.scope.include_neighbor_cache = true;
    s.limits = NetworkDiscoveryLimits{4096, 32, 150, 60'000, 65'536};
    return s;
  }

  static NetworkDiscoverySnmpTask v2c_task(std::string community, std::string profile = "profile-v2c") {
    NetworkDiscoverySnmpTask t;
    t.port = 161;
    t.credential_profile_id = std::move(profile);
    t.credential.version = SnmpVersion::V2c;
    t.credential.community = SecretString(community);
    return t;
  }

  static NetworkDiscoverySnmpTask v3_task(const test::SnmpUser& user, const char* auth, const char* priv,
                                          std::string profile, const char* auth_pass = nullptr) {
    NetworkDiscoverySnmpTask t;
    t.target = "10.77.0.2";
    t.port = 161;
    t.credential_profile_id = std::move(profile);
    t.credential.version = SnmpVersion::V3;
    t.credential.username = user.name;
    if (auth != nullptr) {
      t.credential.auth_protocol = auth;
      t.credential.auth_secret = SecretString(auth_pass != nullptr ? auth_pass : user.auth_pass);
    }
    if (priv != nullptr) {
      t.credential.privacy_protocol = priv;
      t.credential.privacy_secret = SecretString(user.priv_pass);
    }
    return t;
  }

  // The reports of one job started through the session's discovery jobs (as the dispatcher does),
  // up to its completion; `during` runs once, at the first host-detection progress that counts at
  // least `during_at_completed` targets. A `deadline_from_start` is made the command's deadline as
  // the job is started, so that the time the set-up took does not count.
  std::vector<AgentMessage> run_job(server::NetworkDiscoveryStart command, std::string server_url = "https://srv",
                                    const std::function<void(DiscoveryJobs&, Runtime&)>& during = {},
                                    std::uint32_t during_at_completed = 0,
                                    std::optional<std::chrono::milliseconds> deadline_from_start = {}) {
    std::vector<AgentMessage> got;
    const bool entered = testing::in_netns(agent_ns_, [&] {
      auto runtime = Runtime::create().value();
      auto jobs = std::make_shared<DiscoveryJobs>();
      auto [tx, rx] = make_agent_queue(1024);
      if (deadline_from_start)
        command.deadline = json::UtcTime::from_sys(std::chrono::system_clock::now() + *deadline_from_start);
      runtime->block_on(start_job(*jobs, command, server_url, tx, runtime->blocking_pool()));
      bool ran_during = false;
      for (;;) {
        auto next = runtime->block_on(receive_for(rx, std::chrono::seconds(30)));
        if (!next) break;
        got.push_back(std::move(*next));
        const auto* progress = std::get_if<agent::NetworkDiscoveryProgress>(&got.back());
        if (during && !ran_during && progress != nullptr && progress->phase == NetworkDiscoveryPhase::HostDetection &&
            progress->targets_completed >= during_at_completed) {
          ran_during = true;
          during(*jobs, *runtime);
        }
        if (std::holds_alternative<agent::NetworkDiscoveryComplete>(got.back())) break;
      }
      runtime->block_on(jobs->shutdown(SessionTimings{}));
      runtime->shutdown();
    });
    EXPECT_TRUE(entered);
    return got;
  }

  static Task<void> start_job(DiscoveryJobs& jobs, server::NetworkDiscoveryStart command, std::string url,
                              AgentSender& tx, boost::asio::thread_pool& blocking) {
    co_await jobs.start(command, url, tx, blocking);
  }

  static Task<std::optional<AgentMessage>> receive_for(AgentReceiver& rx, std::chrono::seconds limit) {
    auto next = co_await receive_until(rx, std::chrono::steady_clock::now() + limit);
    if (auto* m = std::get_if<AgentMessage>(&next)) co_return std::move(*m);
    co_return std::nullopt;
  }

  static inline std::string agent_ns_, peer_ns_, unavailable_, peer_mac_;
  static inline std::vector<process::Child> socats_;
  static inline test::Snmpd* snmpd_ = nullptr;
};

template <typename T>
std::vector<T> of_kind(const std::vector<AgentMessage>& messages) {
  std::vector<T> out;
  for (const auto& m : messages) {
    if (const auto* k = std::get_if<T>(&m)) out.push_back(*k);
  }
  return out;
}

std::vector<NetworkDiscoveryObservation> observations(const std::vector<AgentMessage>& messages) {
  std::vector<NetworkDiscoveryObservation> out;
  for (const auto& r : of_kind<agent::NetworkDiscoveryResult>(messages)) {
    out.insert(out.end(), r.observations.begin(), r.observations.end());
  }
  return out;
}

const NetworkDiscoveryObservation* find(const std::vector<NetworkDiscoveryObservation>& all, const std::string& ip) {
  for (const auto& o : all) {
    if (o.ip_address == ip) return &o;
  }
  return nullptr;
}

TEST_F(DiscoveryNetwork, AFullRunReportsPortsMacsAndSnmpFacts) {
  auto command = start({"10.77.0.0/29", "fd77::/125"});
  command.snmp_tasks = {v2c_task("wrong-community", "profile-wrong"), v2c_task(test::kCommunity)};
  const auto messages = run_job(command);
  ASSERT_FALSE(messages.empty());

  // Every report is numbered in order from 0, the completion last.
  for (std::size_t i = 0; i < messages.size(); ++i) {
    std::visit(
        [&](const auto& m) {
          if constexpr (requires { m.sequence; }) {
            EXPECT_EQ(m.sequence, i);
          }
        },
        messages[i]);
  }
  const auto progress = of_kind<agent::NetworkDiscoveryProgress>(messages);
  ASSERT_GE(progress.size(), 2u);
  EXPECT_EQ(progress[0].phase, NetworkDiscoveryPhase::Validating);
  EXPECT_EQ(progress[0].targets_total, 0u);
  EXPECT_EQ(progress[1].phase, NetworkDiscoveryPhase::HostDetection);
  EXPECT_EQ(progress[1].targets_total, 14u);  // 16 addresses less the agent's own two

  const auto results = of_kind<agent::NetworkDiscoveryResult>(messages);
  ASSERT_EQ(results.size(), 1u);
  EXPECT_TRUE(results.back().final_chunk);
  const auto all = observations(messages);
  EXPECT_EQ(find(all, "10.77.0.1"), nullptr);
  EXPECT_EQ(find(all, "fd77::1"), nullptr);

  const auto* snmp_host = find(all, "10.77.0.2");
  ASSERT_NE(snmp_host, nullptr);
  EXPECT_EQ(snmp_host->source, NetworkDiscoverySource::Snmp);
  EXPECT_EQ(snmp_host->hostname, std::optional<std::string>(test::kSysName));
  EXPECT_EQ(snmp_host->responsive_tcp_ports, (std::vector<std::uint16_t>{22}));
  ASSERT_TRUE(snmp_host->snmp_facts);
  EXPECT_EQ(*snmp_host->snmp_facts->get("credential_profile_id"), json::JsonValue("profile-v2c"));
  if (!peer_mac_.empty()) {
    EXPECT_EQ(snmp_host->mac_address, std::optional<std::string>(peer_mac_));
  }

  const auto* web = find(all, "10.77.0.3");
  ASSERT_NE(web, nullptr);
  EXPECT_EQ(web->responsive_tcp_ports, (std::vector<std::uint16_t>{80}));
  EXPECT_EQ(web->source, NetworkDiscoverySource::NeighborCache);  // its MAC came from the cache

  const auto* cached = find(all, "10.77.0.5");
  ASSERT_NE(cached, nullptr);
  EXPECT_EQ(cached->source, NetworkDiscoverySource::NeighborCache);
  EXPECT_EQ(cached->mac_address, std::optional<std::string>("02:00:5e:10:00:05"));
  EXPECT_TRUE(cached->responsive_tcp_ports.empty());

  const auto* six = find(all, "fd77::2");
  ASSERT_NE(six, nullptr);
  EXPECT_EQ(six->source, NetworkDiscoverySource::Snmp);  // snmpd listens on fd77::2 too
  EXPECT_EQ(six->responsive_tcp_ports, (std::vector<std::uint16_t>{22}));

  const auto complete = std::get<agent::NetworkDiscoveryComplete>(messages.back());
  EXPECT_EQ(complete.protocol_version, 1u);
  EXPECT_EQ(complete.targets_total, 14u);
  EXPECT_EQ(complete.targets_completed, 14u);
  EXPECT_EQ(complete.targets_responsive, all.size());
  // 10.77.0.3 and 10.77.0.5 answered without SNMP.
  EXPECT_EQ(complete.outcome, NetworkDiscoveryOutcome::Partial);
  EXPECT_EQ(complete.error_summary,
            std::optional<std::string>("host discovery completed; SNMP enrichment failed for some responsive targets"));
  EXPECT_EQ(complete.lease_token.view(), kLease);
}

TEST_F(DiscoveryNetwork, EveryV3VariantGivesFactsWhileTripleDesAndWrongSecretsDoNot) {
  using test::kUsers;
  const std::pair<NetworkDiscoverySnmpTask, bool> cases[] = {
      {v3_task(kUsers[0], nullptr, nullptr, "none"), true},
      {v3_task(kUsers[1], "MD5", "DES", "md5-des"), true},
      {v3_task(kUsers[2], "SHA", "AES", "sha-aes128"), true},
      {v3_task(kUsers[3], "SHA-256", "AES-192", "sha256-aes192"), true},
      {v3_task(kUsers[4], "SHA-512", "AES-256", "sha512-aes256"), true},
      {v3_task(kUsers[2], "SHA", "3DES", "sha-3des"), false},
      {v3_task(kUsers[4], "SHA-512", "AES-256", "wrong-auth", "not-the-secret"), false},
  };
  for (const auto& [task, gives_facts] : cases) {
    auto command = start({"10.77.0.2/32"}, {});
    command.snmp_tasks = {task};
    const auto messages = run_job(command);
    const auto all = observations(messages);
    const bool facts = !all.empty() && all[0].snmp_facts.has_value();
    EXPECT_EQ(facts, gives_facts) << task.credential_profile_id;
    if (facts) {
      EXPECT_EQ(*all[0].snmp_facts->get("credential_profile_id"), json::JsonValue(task.credential_profile_id));
    }
  }
}

TEST_F(DiscoveryNetwork, OutcomesOfShortAndStoppedRuns) {
  // Without SNMP tasks and with answers: succeeded.
  {
    const auto messages = run_job(start({"10.77.0.2/31"}));
    const auto complete = std::get<agent::NetworkDiscoveryComplete>(messages.back());
    EXPECT_EQ(complete.outcome, NetworkDiscoveryOutcome::Succeeded);
    EXPECT_FALSE(complete.error_summary);
    EXPECT_EQ(complete.targets_responsive, 2u);
  }
  // A deadline shortly ahead cuts the run: partial, with the deadline text. Far enough ahead that
  // a loaded machine's start of the job (a deadline already past counts as none) stays before it,
  // and short of the whole /22, which takes tens of seconds four targets at a time.
  {
    auto command = start({"10.77.0.0/22"}, {9});
    command.limits.target_concurrency = 4;
    command.limits.connect_timeout_ms = 200;
    const auto messages = run_job(command, "https://srv", {}, 0, std::chrono::seconds(3));
    const auto complete = std::get<agent::NetworkDiscoveryComplete>(messages.back());
    EXPECT_EQ(complete.outcome, NetworkDiscoveryOutcome::Partial);
    EXPECT_EQ(complete.error_summary,
              std::optional<std::string>("discovery deadline reached before all targets completed"));
    EXPECT_LT(complete.targets_completed, complete.targets_total);
  }
  // Deadlines outside the clock's range: one in 9999 leaves the run to its own limit, one long
  // past is no deadline either.
  for (int year : {9999, 1}) {
    auto command = start({"10.77.0.2/31"});
    command.deadline = json::utc_time_from_fields(year, 12, 31, 23, 59, 59);
    const auto messages = run_job(command);
    const auto complete = std::get<agent::NetworkDiscoveryComplete>(messages.back());
    EXPECT_EQ(complete.outcome, NetworkDiscoveryOutcome::Succeeded) << year;
    EXPECT_EQ(complete.targets_completed, 2u) << year;
  }
  // A matching cancel ends it as cancelled; one with another lease token changes nothing.
  {
    auto command = start({"10.77.0.0/22"}, {9});
    command.limits.target_concurrency = 8;
    command.limits.connect_timeout_ms = 200;
    // The cancels come once the job has reported progress past its first targets.
    const auto cancel = [](DiscoveryJobs& jobs, Runtime& runtime) {
      server::NetworkDiscoveryCancel wrong{1, "job-1", 1, SecretString("another-lease")};
      runtime.block_on(jobs.cancel(wrong));
      server::NetworkDiscoveryCancel other_attempt{1, "job-1", 2, SecretString(kLease)};
      runtime.block_on(jobs.cancel(other_attempt));
      server::NetworkDiscoveryCancel right{1, "job-1", 1, SecretString(kLease)};
      runtime.block_on(jobs.cancel(right));
    };
    const auto messages = run_job(command, "https://srv", cancel, kProgressEvery);
    const auto complete = std::get<agent::NetworkDiscoveryComplete>(messages.back());
    EXPECT_EQ(complete.outcome, NetworkDiscoveryOutcome::Cancelled);
    // It ran on through the wrong cancels until the right one came.
    EXPECT_GE(complete.targets_completed, kProgressEvery);
    EXPECT_LT(complete.targets_completed, complete.targets_total);
  }
}

TEST_F(DiscoveryNetwork, RefusalsEachInOneReport) {
  struct Case {
    server::NetworkDiscoveryStart command;
    std::string url;
    NetworkDiscoveryOutcome outcome;
    std::string summary;
    std::size_t reports;
  };
  auto version2 = start({"10.77.0.0/30"});
  version2.protocol_version = 2;
  auto snmp_over_http = start({"10.77.0.0/30"});
  snmp_over_http.snmp_tasks = {v2c_task(test::kCommunity), v2c_task(test::kCommunity)};
  auto version2_http = snmp_over_http;
  version2_http.protocol_version = 2;
  auto small = start({"10.77.0.0/24"});
  small.limits.max_addresses = 100;
  const Case cases[] = {
      {version2, "https://srv", NetworkDiscoveryOutcome::UnsupportedProtocol,
       "unsupported network discovery protocol version", 1},
      {snmp_over_http, "http://srv", NetworkDiscoveryOutcome::Failed, std::string(kSnmpNeedsTls), 1},
      {snmp_over_http, "wss://srv", NetworkDiscoveryOutcome::Failed, std::string(kSnmpNeedsTls), 1},
      {snmp_over_http, "HTTPS://srv", NetworkDiscoveryOutcome::Failed, std::string(kSnmpNeedsTls), 1},
      {version2_http, "http://srv", NetworkDiscoveryOutcome::Failed, std::string(kSnmpNeedsTls), 1},
      {start({"8.8.8.0/24"}), "https://srv", NetworkDiscoveryOutcome::Failed,
       "CIDR must stay inside a private or local range", 2},
      {start({"10.77.0.0/33"}), "https://srv", NetworkDiscoveryOutcome::Failed, "CIDR prefix exceeds address size", 2},
      {small, "https://srv", NetworkDiscoveryOutcome::Failed, "expanded scope exceeds max_addresses", 2},
  };
  for (const auto& c : cases) {
    const auto messages = run_job(c.command, c.url);
    ASSERT_EQ(messages.size(), c.reports) << c.summary;
    const auto complete = std::get<agent::NetworkDiscoveryComplete>(messages.back());
    EXPECT_EQ(complete.outcome, c.outcome) << c.summary;
    EXPECT_EQ(complete.error_summary, std::optional<std::string>(c.summary));
    EXPECT_EQ(complete.protocol_version, 1u);
    EXPECT_EQ(complete.sequence, c.reports - 1);
    EXPECT_EQ(complete.targets_total, 0u);
  }
  // Without SNMP tasks a plain connection is enough.
  const auto plain = run_job(start({"10.77.0.2/32"}), "http://srv");
  EXPECT_EQ(std::get<agent::NetworkDiscoveryComplete>(plain.back()).outcome, NetworkDiscoveryOutcome::Succeeded);
}

TEST_F(DiscoveryNetwork, AStartRepeatedWhileRunningIsIgnoredAndANewAttemptReplacesIt) {
  std::vector<AgentMessage> got;
  ASSERT_TRUE(testing::in_netns(agent_ns_, [&] {
    auto runtime = Runtime::create().value();
    DiscoveryJobs jobs;
    auto [tx, rx] = make_agent_queue(4096);
    auto slow = start({"10.77.0.0/22"}, {9});
    slow.limits.target_concurrency = 1;
    slow.limits.connect_timeout_ms = 200;
    runtime->block_on(start_job(jobs, slow, "https://srv", tx, runtime->blocking_pool()));
    runtime->block_on(start_job(jobs, slow, "https://srv", tx, runtime->blocking_pool()));
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    auto again = start({"10.77.0.2/32"});
    again.attempt = 2;
    runtime->block_on(start_job(jobs, again, "https://srv", tx, runtime->blocking_pool()));
    for (;;) {
      auto next = runtime->block_on(receive_for(rx, std::chrono::seconds(10)));
      if (!next) break;
      got.push_back(std::move(*next));
      if (auto* c = std::get_if<agent::NetworkDiscoveryComplete>(&got.back()); c != nullptr && c->attempt == 2) break;
    }
    runtime->block_on(jobs.shutdown(SessionTimings{}));
    runtime->shutdown();
  }));
  std::size_t validating_first = 0, completions_first = 0, completions_second = 0;
  for (const auto& m : got) {
    if (auto* p = std::get_if<agent::NetworkDiscoveryProgress>(&m);
        p != nullptr && p->attempt == 1 && p->phase == NetworkDiscoveryPhase::Validating) {
      ++validating_first;
    }
    if (auto* c = std::get_if<agent::NetworkDiscoveryComplete>(&m))
      ++(c->attempt == 1 ? completions_first : completions_second);
  }
  EXPECT_EQ(validating_first, 1u);   // the repeated start started nothing
  EXPECT_EQ(completions_first, 0u);  // the replaced run ended without its report
  EXPECT_EQ(completions_second, 1u);
}

TEST_F(DiscoveryNetwork, NoLogLineHoldsACommunitySecretOrLeaseToken) {
  log::CapturedLog log("trace");
  // Runs with every kind of secret: facts with a v3 user and a community, the refusal on a plain
  // connection, a cancel.
  auto command = start({"10.77.0.2/32"});
  command.snmp_tasks = {v3_task(test::kUsers[4], "SHA-512", "AES-256", "p"), v2c_task(test::kCommunity)};
  (void)run_job(command);
  (void)run_job(command, "http://srv");
  (void)run_job(start({"10.77.0.0/28"}, {9}), "https://srv", [](DiscoveryJobs& jobs, Runtime& runtime) {
    server::NetworkDiscoveryCancel right{1, "job-1", 1, SecretString(kLease)};
    runtime.block_on(jobs.cancel(right));
  });
  std::vector<std::string> lines = log.lines();
  const std::vector<std::string> buffered = log.buffer_lines();
  lines.insert(lines.end(), buffered.begin(), buffered.end());
  for (const auto& line : lines) {
    for (const std::string& secret : {std::string(kLease), std::string(test::kCommunity),
                                      std::string(test::kUsers[4].auth_pass), std::string(test::kUsers[4].priv_pass)}) {
      EXPECT_EQ(line.find(secret), std::string::npos) << line;
    }
  }
}

}  // namespace
}  // namespace vimo::inventory
