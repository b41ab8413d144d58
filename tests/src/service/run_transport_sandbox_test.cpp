// The run loop's connections as they reach the network, on the simulated Mac: which candidates are
// dialled in the clear, and what its reconnect line says about a failure.
#include <regex>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <gtest/gtest.h>

#include "src/config/config_file.h"
#include "src/config/server_urls.h"
#include "src/logging/logging.h"
#include "src/service/run.h"

#include "tests/support/block.h"
#include "tests/support/fake_session_services.h"
#include "tests/support/sandbox_hosts.h"
#include "tests/support/scoped_env.h"
#include "tests/support/session_test_timings.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_management_server.h"
#include "tests/support/test_tls.h"

namespace vimo {
namespace {

using testing::TestManagementServer;

std::string closed_url(const std::string& scheme) {
  boost::asio::io_context io;
  boost::asio::ip::tcp::acceptor a(io, {boost::asio::ip::make_address("127.0.0.1"), 0});
  return scheme + "://127.0.0.1:" + std::to_string(a.local_endpoint().port());
}

std::string header(const testing::RecordedConnection& c, const std::string& name) {
  for (const auto& [key, value] : c.request_headers) {
    if (key == name) return value;
  }
  return {};
}

class RunLoopOnTheNetwork : public ::testing::Test {
 protected:
  void SetUp() override {
    testing::add_other_host_name();
    std::filesystem::create_directories(tmp / "keychains");
    storage.keychain = tmp / "keychains" / "System.keychain";
  }

  void write_config(const std::string& server, const std::vector<std::string>& fallbacks,
                    const std::string& override_lines = "") {
    AgentConfig c;
    c.server_url = server;
    c.fallback_server_urls = fallbacks;
    c.device_id = "dev-1";
    c.device_token = SecretString("tok-in-the-clear");
    c.agent_version = "0.1.0";
    Status saved = save_agent_config(c, dir / "agent.toml", storage);
    ASSERT_TRUE(saved.ok()) << saved.error().chain_text();
    const auto override_path = dir / kServerUrlOverrideFile;
    std::filesystem::remove(override_path);
    if (!override_lines.empty()) testing::write_file(override_path, override_lines);
  }

  // Runs the loop until `max_waits` back-off waits have been asked for.
  std::vector<AttemptOutcome> run(std::size_t max_waits) {
    std::vector<AttemptOutcome> outcomes;
    std::size_t waits = 0;
    RunLoopOptions o(rt->blocking_pool());
    o.load_config = [this](const std::filesystem::path& p) { return load_agent_config(p, storage); };
    services.install(o.env);
    o.env.timings = testing::quiet_session_timings();
    o.on_attempt = [&](const AttemptOutcome& a) { outcomes.push_back(a); };
    o.wait = [&](std::chrono::steady_clock::duration) -> Task<bool> { co_return ++waits < max_waits; };
    Status ended = testing::block(*rt, run_agent_loop(dir / "agent.toml", std::move(o)));
    EXPECT_TRUE(ended.ok());
    return outcomes;
  }

  std::unique_ptr<Runtime> rt = std::move(*Runtime::create({2, 2}));
  testing::TempDir tmp;
  std::filesystem::path dir = tmp / "vimo";
  ConfigStorageOptions storage;
  testing::FakeSessionServices services;
};

// The device token goes out in the hello: a candidate that would carry it in the clear to another
// machine is never dialled, wherever it came from; the loopback one beside it still is.
TEST_F(RunLoopOnTheNetwork, CleartextCandidatesToAnotherHostAreNeverDialled) {
  TestManagementServer server;
  // Every session ends at its hello, so the loop moves on through the candidates.
  server.on_text([](std::size_t, const std::string& text) {
    if (testing::report_type(text) != "hello") return std::vector<std::string>{};
    return std::vector<std::string>{R"({"type":"rejected","reason":"next"})"};
  });
  const std::string port = std::to_string(server.port());
  const std::string loopback = "http://localhost:" + port;
  const std::string other_http = std::string("http://") + testing::kOtherHostName + ":" + port;
  const std::string other_ws = std::string("ws://") + testing::kOtherHostName + ":" + port + "/";
  const std::string closed = closed_url("http");
  const std::string refusal = ": the server is reached only over https, or over http to a loopback host";

  struct Case {
    const char* name;
    std::string server_url;
    std::vector<std::string> fallbacks;
    std::string override_lines;
    // The candidate of each attempt, and whether it was refused without connecting.
    std::vector<std::pair<std::string, bool>> attempts;
  };
  const Case cases[] = {
      {"a server-sent fallback and an override line",
       closed,
       {other_http, loopback},
       other_ws + "\n",
       {{closed, false}, {loopback, false}, {closed, false}, {loopback, false}}},
      {"the configured server itself",
       other_http,
       {loopback},
       "",
       {{other_http, true}, {loopback, false}, {other_http, true}, {loopback, false}}},
  };
  std::size_t connections = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    write_config(c.server_url, c.fallbacks, c.override_lines);
    log::CapturedLog log("vimo_agent::run=warn");
    const auto outcomes = run(c.attempts.size());
    ASSERT_EQ(outcomes.size(), c.attempts.size());
    std::size_t dialled = 0;
    for (std::size_t i = 0; i < outcomes.size(); ++i) {
      EXPECT_EQ(outcomes[i].candidate, c.attempts[i].first) << i;
      if (c.attempts[i].second) {
        EXPECT_EQ(outcomes[i].error.value_or(""), "refusing " + c.attempts[i].first + refusal) << i;
      }
      if (c.attempts[i].first == loopback) ++dialled;
    }
    connections += dialled;
    ASSERT_TRUE(server.wait_until([&] { return server.connection_count() >= connections; }));
    for (std::size_t i = 0; i < server.connection_count(); ++i) {
      EXPECT_EQ(header(server.connection(i), "Host"), "localhost:" + port) << i;
    }
    EXPECT_EQ(server.connection_count(), connections);

    // A skipped candidate is named once, not at every attempt.
    std::size_t skip_lines = 0;
    for (const auto& line : log.lines()) {
      if (line.find("skipping a connect candidate") != std::string::npos) ++skip_lines;
    }
    EXPECT_EQ(skip_lines, c.server_url == closed ? 2u : 0u);
  }
}

// An untrusted certificate and a refused connection both fail "connecting to {url}"; the line also
// carries the whole cause, which for the certificate says how a private authority is trusted.
TEST_F(RunLoopOnTheNetwork, TheReconnectLineTellsAnUntrustedCertificateFromARefusedConnection) {
  testing::ScopedEnv no_extra_ca("VIMO_EXTRA_CA_CERT", std::nullopt);
  auto ca = testing::TestCa::create("Private Test CA");
  TestManagementServer::Options options;
  options.tls = ca.issue_server();
  TestManagementServer tls_server(options);
  const std::string untrusted = tls_server.base_url();
  const std::string refused = closed_url("https");
  write_config(untrusted, {refused});

  log::CapturedLog log("vimo_agent::run=warn");
  const auto outcomes = run(2);
  ASSERT_EQ(outcomes.size(), 2u);
  std::vector<std::string> lines;
  for (const auto& line : log.lines()) {
    if (line.find("agent run failed") == std::string::npos) continue;
    // The two lines alike but for what each failure was.
    std::string same = std::regex_replace(line, std::regex(R"(^.*WARN | retrying in \d+s)"), "");
    for (const std::string& url : {untrusted, refused}) {
      for (auto at = same.find(url); at != std::string::npos; at = same.find(url)) same.replace(at, url.size(), "URL");
    }
    lines.push_back(same);
  }
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_NE(lines[0], lines[1]);
  // The error field stays the outermost text.
  for (const auto& line : lines) EXPECT_NE(line.find("error=connecting to URL url="), std::string::npos) << line;
  EXPECT_NE(lines[0].find("VIMO_EXTRA_CA_CERT"), std::string::npos) << lines[0];
  EXPECT_NE(lines[0].find("unable to get local issuer certificate"), std::string::npos) << lines[0];
  EXPECT_EQ(lines[1].find("VIMO_EXTRA_CA_CERT"), std::string::npos) << lines[1];
  EXPECT_NE(lines[1].find("Connection refused"), std::string::npos) << lines[1];
}

}  // namespace
}  // namespace vimo
