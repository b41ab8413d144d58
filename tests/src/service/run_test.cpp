#include "src/service/run.h"

#include <boost/asio/ip/tcp.hpp>
#include <gtest/gtest.h>

#include "src/base/async_sync.h"
#include "src/config/config_file.h"
#include "src/logging/logging.h"
#include "src/service/session_watchers.h"

#include "tests/support/block.h"
#include "tests/support/fake_session_services.h"
#include "tests/support/session_test_timings.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_management_server.h"

namespace vimo {
namespace {

using namespace std::chrono_literals;
using testing::TestManagementServer;

std::string closed_url() {
  boost::asio::io_context io;
  boost::asio::ip::tcp::acceptor a(io, {boost::asio::ip::make_address("127.0.0.1"), 0});
  return "http://127.0.0.1:" + std::to_string(a.local_endpoint().port());
}

class RunLoopTest : public ::testing::Test {
 protected:
  std::unique_ptr<Runtime> rt = std::move(*Runtime::create({2, 2}));
  testing::TempDir tmp;
  std::filesystem::path dir = tmp / "vimo";
  ConfigStorageOptions storage;

  void SetUp() override {
    std::filesystem::create_directories(tmp / "keychains");
    storage.keychain = tmp / "keychains" / "System.keychain";
  }
  testing::FakeSessionServices services;
  std::vector<AttemptOutcome> outcomes;
  std::vector<std::chrono::steady_clock::duration> waits;

  void write_config(const std::string& server, const std::vector<std::string>& fallbacks, bool adhoc = false) {
    AgentConfig c;
    c.server_url = server;
    c.fallback_server_urls = fallbacks;
    c.device_id = "dev-1";
    c.device_token = SecretString("tok");
    c.agent_version = "0.1.0";
    if (adhoc) c.support_mode = SupportMode::AdHoc;
    Status saved = save_agent_config(c, dir / "agent.toml", storage);
    ASSERT_TRUE(saved.ok()) << saved.error().chain_text();
  }

  std::function<Result<AgentConfig>(const std::filesystem::path&)> loader() {
    return [this](const std::filesystem::path& p) { return load_agent_config(p, storage); };
  }

  // Runs the loop until `max_waits` back-off waits have been asked for.
  Status run(std::size_t max_waits) {
    RunLoopOptions o(rt->blocking_pool());
    o.load_config = loader();
    services.install(o.env);
    // The back-off waits are asked for, not slept; no session timer is about these tests.
    o.env.timings = testing::quiet_session_timings();
    o.on_attempt = [this](const AttemptOutcome& a) { outcomes.push_back(a); };
    o.wait = [this, max_waits](std::chrono::steady_clock::duration d) -> Task<bool> {
      waits.push_back(d);
      co_return waits.size() < max_waits;
    };
    std::filesystem::path path = dir / "agent.toml";
    return testing::block(*rt, run_agent_loop(path, std::move(o)));
  }
};

TEST_F(RunLoopTest, FailuresRotateTheCandidatesWithDoublingWaits) {
  const std::string a = closed_url(), b = closed_url(), c = closed_url();
  write_config(a, {b, c});
  ASSERT_TRUE(run(8).ok());
  ASSERT_EQ(outcomes.size(), 8u);
  const std::string expected[] = {a, b, c, a, b, c, a, b};
  const std::uint64_t delays[] = {1, 2, 4, 8, 16, 32, 60, 60};
  for (size_t i = 0; i < 8; ++i) {
    EXPECT_EQ(outcomes[i].candidate, expected[i]) << i;
    EXPECT_EQ(outcomes[i].error.value_or(""), "connecting to " + expected[i]) << i;
    EXPECT_EQ(outcomes[i].delay_secs, delays[i]) << i;
    EXPECT_EQ(waits[i], std::chrono::seconds(delays[i])) << i;
  }
  EXPECT_EQ(services.self->stale_removals.load(), 1);
}

TEST_F(RunLoopTest, CleanEndReconnectsAtOnceAndRejectionIsKeptThroughTheChain) {
  TestManagementServer server;
  // Two clean sessions, then a rejection.
  server.on_text([&](std::size_t conn, const std::string& text) {
    if (testing::report_type(text) != "patch_scan") return std::vector<std::string>{};
    if (conn < 2) {
      server.close(conn);
      return std::vector<std::string>{};
    }
    return std::vector<std::string>{R"({"type":"rejected","reason":"device disabled"})"};
  });
  const std::string fallback = closed_url();
  write_config(server.base_url(), {fallback});
  log::CapturedLog log("vimo_agent::run=info");
  ASSERT_TRUE(run(2).ok());
  std::vector<std::string> rejections;
  for (const auto& line : log.lines()) {
    if (auto at = line.find("ERROR "); at != std::string::npos) rejections.push_back(line.substr(at));
  }
  EXPECT_EQ(rejections, std::vector<std::string>{
                            "ERROR server rejected this agent's credentials (auth failure, not a transport problem); "
                            "retrying in 1s reason=\"device disabled\""});
  ASSERT_GE(outcomes.size(), 4u) << [&] {
    std::string s;
    for (const auto& o : outcomes) {
      s += o.candidate + (o.clean ? " clean" : " failed: " + o.error.value_or("")) + "\n";
    }
    return s;
  }();
  EXPECT_TRUE(outcomes[0].clean);
  EXPECT_TRUE(outcomes[1].clean);
  EXPECT_EQ(outcomes[0].candidate, server.base_url());
  EXPECT_EQ(outcomes[1].candidate, server.base_url());
  EXPECT_FALSE(outcomes[2].clean);
  EXPECT_EQ(outcomes[2].rejected_reason.value_or(""), "device disabled");
  EXPECT_EQ(outcomes[2].error.value_or(""), "server rejected agent credentials: device disabled");
  EXPECT_EQ(outcomes[2].delay_secs, 1u);  // the delay was reset by the clean ends
  EXPECT_EQ(outcomes[3].candidate, fallback);
  EXPECT_EQ(waits.front(), 1s);
  EXPECT_EQ(server.connection_count(), 3u);
}

TEST_F(RunLoopTest, StartupConfigMustLoadAndLaterFailuresKeepTheLastGoodOne) {
  auto missing = run(1);
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().plain_text(), "loading config from " + (dir / "agent.toml").string());

  const std::string a = closed_url();
  write_config(a, {}, true);
  RunLoopOptions o(rt->blocking_pool());
  o.load_config = loader();
  services.install(o.env);
  o.env.timings = testing::quiet_session_timings();
  std::vector<std::string> seen;
  o.on_attempt = [&](const AttemptOutcome& outcome) { seen.push_back(outcome.candidate); };
  o.wait = [&](std::chrono::steady_clock::duration) -> Task<bool> {
    std::filesystem::remove(dir / "agent.toml");  // broken from the second attempt on
    co_return seen.size() < 3;
  };
  std::filesystem::path path = dir / "agent.toml";
  ASSERT_TRUE(testing::block(*rt, run_agent_loop(path, std::move(o))).ok());
  EXPECT_EQ(seen, (std::vector<std::string>{a, a, a}));
  EXPECT_EQ(services.banner->adhoc_prepared.load(), 1);
  EXPECT_EQ(services.banner->banner_supervisors.load(), 1);
  std::lock_guard lock(services.banner->mu);
  EXPECT_EQ(services.banner->banner_log, (std::vector<std::string>{"clear -", "clear -", "clear -"}));
}

TEST_F(RunLoopTest, AnAdhocAttemptStartsTheEndRequestWatcherAgainWhenNoneRuns) {
  write_config(closed_url(), {}, true);
  RunLoopOptions o(rt->blocking_pool());
  o.load_config = loader();
  services.install(o.env);
  o.env.timings = testing::quiet_session_timings();
  std::vector<bool> running_at_start;
  o.session = [&](const std::string&, const std::filesystem::path&, const AgentConfig&,
                  SessionEnv& env) -> Task<Status> {
    running_at_start.push_back(env.end_request && env.end_request->watcher_running());
    if (running_at_start.size() == 1) {
      // The server switched this session to persistent mode, but the switch was not saved: the
      // watcher ends at its next look, and the configuration stays ad-hoc.
      auto [tx, rx] = make_agent_queue();
      env.end_request->attach(tx, std::make_shared<std::atomic<bool>>(false));
      const auto deadline = std::chrono::steady_clock::now() + 60s;
      while (env.end_request->watcher_running() && std::chrono::steady_clock::now() < deadline) {
        co_await sleep_for(20ms);
      }
      env.end_request->detach();
      co_return Status();
    }
    co_return error_from_message("stop");
  };
  o.wait = [&](std::chrono::steady_clock::duration) -> Task<bool> { co_return false; };
  std::filesystem::path path = dir / "agent.toml";
  ASSERT_TRUE(testing::block(*rt, run_agent_loop(path, std::move(o))).ok());
  EXPECT_EQ(running_at_start, (std::vector<bool>{true, true}));
}

}  // namespace
}  // namespace vimo
