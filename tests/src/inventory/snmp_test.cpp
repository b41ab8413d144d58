// SNMP enrichment: the credential checks, the value texts, the size bound, and the facts a real
// snmpd on loopback gives for every version and v3 variant.
#include "src/inventory/snmp.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <future>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include "src/base/runtime.h"

#include "tests/src/inventory/snmpd_fixture.h"

namespace vimo::inventory {
namespace {

using json::JsonValue;

NetworkDiscoverySnmpCredential v3(std::optional<std::string> user, std::optional<std::string> auth = std::nullopt,
                                  std::optional<std::string> auth_secret = std::nullopt,
                                  std::optional<std::string> priv = std::nullopt,
                                  std::optional<std::string> priv_secret = std::nullopt) {
  NetworkDiscoverySnmpCredential c;
  c.version = SnmpVersion::V3;
  c.username = std::move(user);
  c.auth_protocol = std::move(auth);
  if (auth_secret) c.auth_secret = SecretString(*auth_secret);
  c.privacy_protocol = std::move(priv);
  if (priv_secret) c.privacy_secret = SecretString(*priv_secret);
  return c;
}

NetworkDiscoverySnmpCredential community(SnmpVersion version, std::optional<std::string> text) {
  NetworkDiscoverySnmpCredential c;
  c.version = version;
  if (text) c.community = SecretString(*text);
  return c;
}

TEST(SnmpCredential, RefusalsInCheckOrder) {
  const std::string unknown_auth =
      "unknown authentication protocol '{}'; expected one of: MD5, SHA, SHA-224, SHA-256, SHA-384, SHA-512";
  const std::pair<NetworkDiscoverySnmpCredential, std::string> cases[] = {
      {community(SnmpVersion::V1, std::nullopt), "SNMPv1 community missing"},
      {community(SnmpVersion::V2c, std::nullopt), "SNMPv2c community missing"},
      {v3(std::nullopt, "MD5", "x"), "SNMPv3 username missing"},
      {v3("u", "SHA2", "x"), fmt::format(fmt::runtime(unknown_auth), "SHA2")},
      {v3("u", "SHA2"), fmt::format(fmt::runtime(unknown_auth), "SHA2")},  // the name before the secret
      {v3("u", "SHA"), "SNMPv3 auth secret missing"},
      {v3("u", "SHA", "x", "AES-512", "y"),
       "unknown privacy protocol 'AES-512'; expected one of: DES, AES, AES-128, AES-192, AES-256"},
      {v3("u", "SHA", "x", "AES"), "SNMPv3 privacy secret missing"},
      {v3("u", "bogus", std::nullopt, "bogus"), fmt::format(fmt::runtime(unknown_auth), "bogus")},
  };
  for (const auto& [credential, text] : cases) {
    auto auth = validate_snmp_credential(credential);
    ASSERT_FALSE(auth.ok()) << text;
    EXPECT_EQ(auth.error().chain_text(), text);
  }
}

TEST(SnmpCredential, ProtocolNamesIgnoreCase) {
  const std::pair<const char*, SnmpAuthProtocol> auth[] = {
      {"md5", SnmpAuthProtocol::Md5},        {"SHA", SnmpAuthProtocol::Sha1},
      {"sha1", SnmpAuthProtocol::Sha1},      {"Sha-1", SnmpAuthProtocol::Sha1},
      {"sha224", SnmpAuthProtocol::Sha224},  {"SHA-224", SnmpAuthProtocol::Sha224},
      {"sha-256", SnmpAuthProtocol::Sha256}, {"SHA384", SnmpAuthProtocol::Sha384},
      {"sha-512", SnmpAuthProtocol::Sha512}};
  for (const auto& [name, protocol] : auth) {
    auto settings = validate_snmp_credential(v3("u", name, "secret"));
    ASSERT_TRUE(settings.ok()) << name;
    EXPECT_EQ(settings->auth_protocol, protocol) << name;
  }
  const std::pair<const char*, SnmpPrivProtocol> priv[] = {{"des", SnmpPrivProtocol::Des},
                                                           {"3DES", SnmpPrivProtocol::TripleDes},
                                                           {"des3", SnmpPrivProtocol::TripleDes},
                                                           {"TDES", SnmpPrivProtocol::TripleDes},
                                                           {"3des-ede", SnmpPrivProtocol::TripleDes},
                                                           {"aes", SnmpPrivProtocol::Aes128},
                                                           {"AES128", SnmpPrivProtocol::Aes128},
                                                           {"aes-128", SnmpPrivProtocol::Aes128},
                                                           {"AES192", SnmpPrivProtocol::Aes192},
                                                           {"aes-192", SnmpPrivProtocol::Aes192},
                                                           {"AES256", SnmpPrivProtocol::Aes256},
                                                           {"aes-256", SnmpPrivProtocol::Aes256}};
  for (const auto& [name, protocol] : priv) {
    auto settings = validate_snmp_credential(v3("u", "SHA", "a", name, "p"));
    ASSERT_TRUE(settings.ok()) << name;
    EXPECT_EQ(settings->privacy_protocol, protocol) << name;
  }
  // A user alone works without authentication or privacy, whatever the level says.
  auto plain = v3("u");
  plain.security_level = "authPriv";
  auto settings = validate_snmp_credential(plain);
  ASSERT_TRUE(settings.ok());
  EXPECT_FALSE(settings->auth_protocol);
  EXPECT_FALSE(settings->privacy_protocol);
}

SnmpValue bytes_value(std::uint8_t type, std::string bytes) {
  SnmpValue v;
  v.type = type;
  v.bytes.assign(bytes.begin(), bytes.end());
  return v;
}

SnmpValue number_value(std::uint8_t type, std::uint64_t n) {
  SnmpValue v;
  v.type = type;
  v.unsigned_value = n;
  return v;
}

TEST(SnmpValueText, EveryKind) {
  SnmpValue integer;
  integer.type = 0x02;
  integer.integer = -42;
  SnmpValue object;
  object.type = 0x06;
  object.object_id = {1, 3, 6, 1, 4, 1, 8072, 3, 2, 10};
  const std::pair<SnmpValue, std::string> cases[] = {
      {bytes_value(0x04, "Linux router 5.10"), "Linux router 5.10"},
      {bytes_value(0x04, "\xff\xfe\x01"), "0xfffe01"},
      {bytes_value(0x04, std::string("\x00\x1b\x63\x04\x05\x06", 6)), std::string("\x00\x1b\x63\x04\x05\x06", 6)},
      {bytes_value(0x04, std::string("\x00\x1b\xe3\x84\x45\xe6", 6)), "0x001be38445e6"},
      {bytes_value(0x04, ""), ""},
      {integer, "-42"},
      {number_value(0x41, 4294967295u), "4294967295"},
      {number_value(0x42, 1000), "1000"},
      {number_value(0x46, 18446744073709551615u), "18446744073709551615"},
      {number_value(0x43, 0), "00:00:00.00"},
      {number_value(0x43, 8'640'000), "1d 00:00:00.00"},
      {number_value(0x43, 8'640'000 * 3 + 360'000 * 4 + 6'000 * 5 + 600 + 7), "3d 04:05:06.07"},
      {number_value(0x43, 8'639'999), "23:59:59.99"},
      {bytes_value(0x05, ""), "NULL"},
      {object, "1.3.6.1.4.1.8072.3.2.10"},
      {bytes_value(0x40, std::string("\x0a\x4d\x00\x02", 4)), "10.77.0.2"},
      {bytes_value(0x44, "\x9f\x78"), "Opaque(0x9f78)"},
      {bytes_value(0x44, "text"), "text"},
      {bytes_value(0x45, "\xab\xcd"), "0xabcd"},
      {bytes_value(0x80, ""), "noSuchObject"},
      {bytes_value(0x81, ""), "noSuchInstance"},
      {bytes_value(0x82, ""), "endOfMibView"},
      {bytes_value(0x9a, "\x01\x02"), "Unknown(tag=0x9a, data=0x0102)"},
  };
  for (const auto& [value, text] : cases) EXPECT_EQ(snmp_value_text(value), text) << int(value.type);
}

TEST(SnmpValueText, CutsCountCharactersNotBytes) {
  EXPECT_EQ(cut_characters("h\xc3\xa9llo", 2), "h\xc3\xa9");
  EXPECT_EQ(cut_characters("abc", 3), "abc");
  EXPECT_EQ(cut_characters(std::string(5000, 'x'), kScalarTextLimit).size(), 4096u);
  EXPECT_EQ(walk_index({1, 3, 6, 1, 2, 1, 2, 2, 1, 2}, {1, 3, 6, 1, 2, 1, 2, 2, 1, 2, 3}), "3");
  EXPECT_EQ(walk_index({1, 3, 6, 1, 2, 1, 4, 34, 1, 3}, {1, 3, 6, 1, 2, 1, 4, 34, 1, 3, 1, 4, 10, 77, 0, 2}),
            "1.4.10.77.0.2");
  EXPECT_EQ(walk_index({1, 3}, {1, 3}), "");
}

TEST(SnmpRequestTimeout, ClampedToItsRange) {
  EXPECT_EQ(snmp_request_timeout(50), std::chrono::milliseconds(100));
  EXPECT_EQ(snmp_request_timeout(100), std::chrono::milliseconds(100));
  EXPECT_EQ(snmp_request_timeout(2500), std::chrono::milliseconds(2500));
  EXPECT_EQ(snmp_request_timeout(30'000), std::chrono::milliseconds(30'000));
  EXPECT_EQ(snmp_request_timeout(90'000), std::chrono::milliseconds(30'000));
}

// A column of `rows` entries whose values make up about `bytes` of JSON.
JsonValue column_of(std::size_t bytes, std::size_t rows = 10) {
  JsonValue::Array entries;
  const std::size_t per_row = bytes / rows - std::string(R"({"index":"1","value":""},)").size();
  for (std::size_t i = 0; i < rows; ++i) {
    JsonValue::Object entry;
    entry["index"] = JsonValue("1");
    entry["value"] = JsonValue(std::string(per_row, 'v'));
    entries.emplace_back(std::move(entry));
  }
  return JsonValue(std::move(entries));
}

std::size_t size_of(const JsonValue::Object& facts) { return JsonValue(facts).to_string().size(); }

TEST(SnmpFactsBound, TheOptionalColumnsGoInOrderUntilTheFactsFit) {
  JsonValue::Object facts;
  facts["credential_profile_id"] = JsonValue("profile-1");
  facts["walk_errors"] = JsonValue(JsonValue::Array{});
  facts["if_descr"] = column_of(27'500);
  facts["if_phys_address"] = column_of(27'500);
  facts["bridge_fdb_port"] = column_of(15'000);
  ASSERT_GT(size_of(facts), 69'000u);
  ASSERT_LT(size_of(facts), 71'000u);
  auto small = facts;
  ASSERT_TRUE(bound_facts_size(small).ok());
  EXPECT_EQ(small.count("bridge_fdb_port"), 0u);
  EXPECT_EQ(small.count("if_descr"), 1u);
  EXPECT_EQ(small.count("if_phys_address"), 1u);
  EXPECT_TRUE(small.at("truncated").is_true());
  EXPECT_LE(size_of(small), kFactsSoftLimit);

  // Facts that fit as they are stay untouched.
  JsonValue::Object fits;
  fits["if_descr"] = column_of(30'000);
  auto before = fits;
  ASSERT_TRUE(bound_facts_size(fits).ok());
  EXPECT_EQ(fits, before);

  // Above the soft limit after every removal but within the hard one: kept, truncated.
  JsonValue::Object large;
  large["if_descr"] = column_of(63'000);
  large["cdp_platform"] = column_of(1'000);
  ASSERT_TRUE(bound_facts_size(large).ok());
  EXPECT_TRUE(large.at("truncated").is_true());
  EXPECT_EQ(large.count("cdp_platform"), 0u);
  EXPECT_EQ(large.count("if_descr"), 1u);

  // Still above the hard limit: an error.
  JsonValue::Object huge;
  huge["if_descr"] = column_of(70'000);
  auto refused = bound_facts_size(huge);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().chain_text(), "SNMP facts exceed bounded payload");
}

// ---- against a real agent on loopback -------------------------------------------------------------

Task<void> enrich_into(std::optional<Result<JsonValue>>& out, std::uint64_t timeout_ms,
                       const NetworkDiscoverySnmpTask& task, boost::asio::ip::address target) {
  out.emplace(co_await snmp_enrich_host(timeout_ms, task, target));
}

Result<JsonValue> enrich_on(Runtime& runtime, std::uint64_t timeout_ms, const NetworkDiscoverySnmpTask& task,
                            const boost::asio::ip::address& target) {
  std::optional<Result<JsonValue>> out;
  runtime.block_on(enrich_into(out, timeout_ms, task, target));
  return std::move(*out);
}

class RealAgent : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    agent_ = new test::Snmpd();
    runtime_ = Runtime::create().value().release();
  }
  static void TearDownTestSuite() {
    delete agent_;
    runtime_->shutdown();
    delete runtime_;
  }
  void SetUp() override {
    if (!agent_->ready()) GTEST_SKIP() << "snmpd did not start";
  }

  Result<JsonValue> enrich(NetworkDiscoverySnmpCredential credential, const char* address = "127.0.0.1",
                           std::uint64_t timeout_ms = 1000) {
    NetworkDiscoverySnmpTask task;
    task.port = agent_->port();
    task.credential_profile_id = "profile-7";
    task.credential = std::move(credential);
    const auto target = boost::asio::ip::make_address(address);
    return enrich_on(*runtime_, timeout_ms, task, target);
  }

  static inline test::Snmpd* agent_ = nullptr;
  static inline Runtime* runtime_ = nullptr;
};

void expect_facts_of_the_agent(const Result<JsonValue>& facts, const std::string& what) {
  ASSERT_TRUE(facts.ok()) << what << ": " << facts.error().chain_text();
  const auto* name = facts->get("sys_name");
  ASSERT_NE(name, nullptr) << what;
  EXPECT_EQ(*name, JsonValue(test::kSysName)) << what;
  EXPECT_EQ(*facts->get("sys_location"), JsonValue("lab rack 7")) << what;
  EXPECT_EQ(*facts->get("credential_profile_id"), JsonValue("profile-7")) << what;
  EXPECT_TRUE(facts->get("sys_object_id")->is_string()) << what;
  ASSERT_NE(facts->get("walk_errors"), nullptr) << what;
  ASSERT_NE(facts->get("if_descr"), nullptr) << what;
  EXPECT_FALSE(facts->get("if_descr")->as_array()->empty()) << what;
  EXPECT_EQ(facts->get("truncated"), nullptr) << what;
}

TEST_F(RealAgent, EveryVersionAndV3VariantGivesFacts) {
  expect_facts_of_the_agent(enrich(community(SnmpVersion::V1, test::kCommunity)), "v1");
  expect_facts_of_the_agent(enrich(community(SnmpVersion::V2c, test::kCommunity)), "v2c");
  expect_facts_of_the_agent(enrich(community(SnmpVersion::V2c, test::kCommunity), "::1"), "v2c over IPv6");
  expect_facts_of_the_agent(enrich(v3("u_none")), "v3 without authentication");
  const std::pair<const char*, const char*> protocols[] = {
      {"md5", "des"}, {"SHA", "AES"}, {"sha-256", "AES-192"}, {"SHA-512", "aes256"}};
  for (std::size_t i = 1; i < std::size(test::kUsers); ++i) {
    const auto& u = test::kUsers[i];
    expect_facts_of_the_agent(
        enrich(v3(u.name, protocols[i - 1].first, u.auth_pass, protocols[i - 1].second, u.priv_pass)), u.name);
  }
}

TEST_F(RealAgent, WrongSecretsAndTripleDesGiveNoFacts) {
  const auto& sha = test::kUsers[2];
  const std::pair<NetworkDiscoverySnmpCredential, const char*> cases[] = {
      {v3(sha.name, "SHA", "not-the-auth-secret", "AES", sha.priv_pass), "wrong auth secret"},
      {v3(sha.name, "SHA", sha.auth_pass, "AES", "not-the-priv-secret"), "wrong privacy secret"},
      {v3(sha.name, "SHA", sha.auth_pass, "3DES", sha.priv_pass), "3DES"},
      {v3("nobody-here", "SHA", "whatever-secret"), "unknown user"},
      {community(SnmpVersion::V2c, "not-the-community"), "wrong community"},
  };
  for (const auto& [credential, what] : cases) {
    const auto started = std::chrono::steady_clock::now();
    auto facts = enrich(credential, "127.0.0.1", 100);
    EXPECT_FALSE(facts.ok()) << what;
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(1500)) << what;
  }
  // A good credential after the bad ones still works: nothing of them was kept.
  expect_facts_of_the_agent(enrich(v3(sha.name, "SHA", sha.auth_pass, "AES", sha.priv_pass)), "after refusals");
}

TEST_F(RealAgent, FactsMatchTheNetSnmpTools) {
  auto facts = enrich(community(SnmpVersion::V2c, test::kCommunity));
  ASSERT_TRUE(facts.ok()) << facts.error().chain_text();
  const std::string peer = fmt::format("127.0.0.1:{}", agent_->port());
  auto descr = vimo::testing::run_process(
      {"/usr/bin/snmpget", "-v2c", "-c", test::kCommunity, "-On", "-Oqv", peer, "1.3.6.1.2.1.1.1.0"},
      agent_->tool_env());
  ASSERT_EQ(descr.status, 0) << descr.err;
  std::string expected = descr.out.substr(0, descr.out.find('\n'));
  if (expected.size() >= 2 && expected.front() == '"') expected = expected.substr(1, expected.size() - 2);
  EXPECT_EQ(*facts->get("sys_descr"), JsonValue(expected));

  auto walk = vimo::testing::run_process(
      {"/usr/bin/snmpbulkwalk", "-v2c", "-c", test::kCommunity, "-Cr16", "-On", "-Oq", peer, "1.3.6.1.2.1.2.2.1.2"},
      agent_->tool_env());
  ASSERT_EQ(walk.status, 0) << walk.err;
  const auto& rows = *facts->get("if_descr")->as_array();
  std::vector<std::string> lines = vimo::testing::lines_of(walk.out);
  ASSERT_EQ(rows.size(), lines.size());
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const std::string prefix = ".1.3.6.1.2.1.2.2.1.2.";
    ASSERT_EQ(lines[i].rfind(prefix, 0), 0u) << lines[i];
    const auto blank = lines[i].find(' ');
    std::string value = lines[i].substr(blank + 1);
    if (value.size() >= 2 && value.front() == '"') value = value.substr(1, value.size() - 2);
    EXPECT_EQ(*rows[i].get("index"), JsonValue(lines[i].substr(prefix.size(), blank - prefix.size())));
    EXPECT_EQ(*rows[i].get("value"), JsonValue(value));
  }
}

TEST_F(RealAgent, NoAnswerIsAnErrorWithinTheRetries) {
  NetworkDiscoverySnmpTask task;
  task.port = test::free_udp_port();  // nothing listens there
  task.credential = community(SnmpVersion::V2c, "x");
  const auto started = std::chrono::steady_clock::now();
  auto facts = enrich_on(*runtime_, 50, task, boost::asio::ip::make_address("127.0.0.1"));
  EXPECT_FALSE(facts.ok());
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(2));
}

// ---- the client's liveness and descriptor numbers -------------------------------------------------

// Descriptors held open for the test's life, so that the next socket gets a number above them.
class HeldDescriptors {
 public:
  explicit HeldDescriptors(int count) {
    ::getrlimit(RLIMIT_NOFILE, &saved_);
    rlimit raised = saved_;
    const rlim_t wanted = static_cast<rlim_t>(count) + 256;
    if (raised.rlim_cur < wanted) raised.rlim_cur = std::min(wanted, raised.rlim_max);
    ::setrlimit(RLIMIT_NOFILE, &raised);
    for (int i = 0; i < count; ++i) {
      const int fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
      if (fd < 0) break;
      fds_.push_back(fd);
    }
  }
  ~HeldDescriptors() {
    for (int fd : fds_) ::close(fd);
    ::setrlimit(RLIMIT_NOFILE, &saved_);
  }
  HeldDescriptors(const HeldDescriptors&) = delete;
  HeldDescriptors& operator=(const HeldDescriptors&) = delete;
  int highest() const { return fds_.empty() ? -1 : fds_.back(); }

 private:
  rlimit saved_{};
  std::vector<int> fds_;
};

TEST_F(RealAgent, SocketsNumberedPastTheSelectLimitWork) {
  const HeldDescriptors held(1100);
  ASSERT_GE(held.highest(), 1100) << "the open-file limit could not be raised";
  // Each client's socket is numbered above the held ones; v3 exchanges several messages.
  const auto& sha = test::kUsers[2];
  const std::pair<NetworkDiscoverySnmpCredential, const char*> cases[] = {
      {community(SnmpVersion::V2c, test::kCommunity), "v2c"},
      {v3(sha.name, "SHA", sha.auth_pass, "AES", sha.priv_pass), "v3 with privacy"},
  };
  for (const auto& [credential, what] : cases) expect_facts_of_the_agent(enrich(credential), what);
}

// UDP sockets on loopback that take every datagram and never answer: targets that ignore SNMP.
class SilentTargets {
 public:
  explicit SilentTargets(int count) {
    for (int i = 0; i < count; ++i) {
      const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      socklen_t len = sizeof a;
      if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
          ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
        if (fd >= 0) ::close(fd);
        continue;
      }
      fds_.push_back(fd);
      ports_.push_back(ntohs(a.sin_port));
    }
  }
  ~SilentTargets() {
    for (int fd : fds_) ::close(fd);
  }
  SilentTargets(const SilentTargets&) = delete;
  SilentTargets& operator=(const SilentTargets&) = delete;
  const std::vector<std::uint16_t>& ports() const { return ports_; }

 private:
  std::vector<int> fds_;
  std::vector<std::uint16_t> ports_;
};

// Ticks on the runtime every 20 ms until `stop`, and keeps the longest gap between two ticks.
Task<void> tick_until(const std::atomic<bool>& stop, std::chrono::steady_clock::duration& longest) {
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor);
  auto last = std::chrono::steady_clock::now();
  while (!stop.load()) {
    timer.expires_after(std::chrono::milliseconds(20));
    co_await timer.async_wait(boost::asio::use_awaitable);
    const auto now = std::chrono::steady_clock::now();
    longest = std::max(longest, now - last);
    last = now;
  }
}

TEST(SnmpLiveness, V3TargetsThatNeverAnswerLeaveTheRuntimeFree) {
  // The runtime's one worker keeps ticking while ten v3 enrichments wait out their time-outs.
  auto runtime = Runtime::create().value();
  const SilentTargets targets(10);
  ASSERT_EQ(targets.ports().size(), 10u);
  std::atomic<bool> stop{false};
  std::chrono::steady_clock::duration longest{};
  Task<void> ticker = tick_until(stop, longest);
  auto ticking = boost::asio::co_spawn(runtime->io(), std::move(ticker), boost::asio::use_future);

  const auto& sha = test::kUsers[2];
  std::vector<NetworkDiscoverySnmpTask> tasks(targets.ports().size());
  std::vector<std::optional<Result<JsonValue>>> results(tasks.size());
  std::vector<std::future<void>> enriched;
  const auto target = boost::asio::ip::make_address("127.0.0.1");
  for (std::size_t i = 0; i < tasks.size(); ++i) {
    tasks[i].port = targets.ports()[i];
    tasks[i].credential = v3(sha.name, "SHA", sha.auth_pass, "AES", sha.priv_pass);
    Task<void> one = enrich_into(results[i], 1000, tasks[i], target);
    enriched.push_back(boost::asio::co_spawn(runtime->io(), std::move(one), boost::asio::use_future));
  }
  for (auto& done : enriched) {
    ASSERT_EQ(done.wait_for(std::chrono::seconds(40)), std::future_status::ready) << "an enrichment never ended";
  }
  stop = true;
  ASSERT_EQ(ticking.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  for (const auto& result : results) {
    ASSERT_TRUE(result.has_value());
    EXPECT_FALSE(result->ok());
  }
  EXPECT_LT(longest, std::chrono::milliseconds(500))
      << "the runtime stalled for " << std::chrono::duration_cast<std::chrono::milliseconds>(longest).count() << " ms";
  runtime->shutdown();
}

}  // namespace
}  // namespace vimo::inventory
