// The session-control commands through a whole session with the test management server, against
// a configuration file in a temporary directory.
#include <gtest/gtest.h>

#include "src/service/session.h"

#include "tests/support/block.h"
#include "tests/support/fake_session_services.h"
#include "tests/support/session_control_test_util.h"
#include "tests/support/session_test_timings.h"
#include "tests/support/test_management_server.h"

namespace vimo {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::RecordedFrame;
using testing::TestManagementServer;

// A shortened second, which a heartbeat period the server sets counts in.
constexpr auto kUnit = 100ms;

class DispatchSessionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    env_.storage = store_.storage;
    services_.install(env_);
    env_.timings = testing::quiet_session_timings();
    env_.timings.time_unit = kUnit;
  }

  AgentConfig config(SupportMode mode = SupportMode::Persistent) {
    AgentConfig c;
    c.server_url = server_.base_url();
    c.fallback_server_urls = {"https://old.example"};
    c.device_id = "abc";
    c.device_token = SecretString("tok-secret");
    c.agent_version = "0.1.0";
    c.support_mode = mode;
    Status saved = save_agent_config(c, config_path_, env_.storage);
    EXPECT_TRUE(saved.ok()) << saved.error().chain_text();
    return c;
  }

  std::future<Status> start(const AgentConfig& c) {
    return testing::start_task(*rt_, run_server_session(c.server_url, config_path_, c, env_));
  }

  // The file as stored now (an empty record while it cannot be read).
  AgentConfig stored() {
    auto r = load_agent_config(config_path_, env_.storage);
    return r.ok() ? std::move(*r) : AgentConfig{};
  }

  // Answers the greeting's last report with `texts`.
  void after_greeting(std::vector<std::string> texts) {
    server_.on_text([texts](std::size_t, const std::string& text) {
      return testing::report_type(text) == "patch_scan" ? texts : std::vector<std::string>{};
    });
  }

  std::vector<RecordedFrame> heartbeats() {
    std::vector<RecordedFrame> out;
    for (auto& f : server_.connection(0).frames) {
      if (f.kind == RecordedFrame::Kind::Text && testing::report_type(f.payload) == "heartbeat") out.push_back(f);
    }
    return out;
  }

  testing::TempConfigStore store_;
  const fs::path& config_path_ = store_.path;
  std::unique_ptr<Runtime> rt_ = std::move(*Runtime::create({2, 2}));
  TestManagementServer server_;
  testing::FakeSessionServices services_;
  SessionEnv env_{rt_->blocking_pool()};
};

TEST_F(DispatchSessionTest, WelcomeStoresTheFallbackListAndSpeedsUpTheHeartbeat) {
  after_greeting({R"({"type":"welcome","device_id":"abc","server_version":"9","server_time":"2026-01-01T00:00:00Z",)"
                  R"("heartbeat_interval_secs":1,"fallback_urls":["https://b.example","https://c.example"]})"});
  const AgentConfig c = config();
  log::CapturedLog log("vimo_agent::run=info");
  auto done = start(c);
  const std::vector<std::string> expected = {"https://b.example", "https://c.example"};
  ASSERT_TRUE(server_.wait_until([&] { return stored().fallback_server_urls == expected; }, 10s));
  const auto welcomed = std::chrono::steady_clock::now();
  // One heartbeat a unit from now on instead of none (the session's own timer is far off).
  ASSERT_TRUE(server_.wait_until([&] { return heartbeats().size() >= 12; }, 30s));
  EXPECT_LT(std::chrono::steady_clock::now() - welcomed, kUnit * 90);
  server_.close(0);
  ASSERT_EQ(done.wait_for(10s), std::future_status::ready);
  EXPECT_TRUE(done.get().ok());
  bool logged = false;
  for (const auto& line : log.lines()) {
    logged |= line.ends_with(
        R"(INFO stored server-provided fallback URLs fallbacks=["https://b.example", "https://c.example"])");
  }
  EXPECT_TRUE(logged);
  // Everything else in the file stays as it was.
  AgentConfig expected_file = c;
  expected_file.fallback_server_urls = expected;
  EXPECT_EQ(stored(), expected_file);
}

TEST_F(DispatchSessionTest, UpgradeToPersistentFlipsTheFileAndTheTeardownActsAsPersistent) {
  after_greeting({R"({"type":"upgrade_to_persistent"})"});
  const AgentConfig c = config(SupportMode::AdHoc);
  auto done = start(c);
  ASSERT_TRUE(server_.wait_until([&] { return stored().support_mode == SupportMode::Persistent; }, 10s));
  server_.close(0);
  ASSERT_EQ(done.wait_for(10s), std::future_status::ready);
  EXPECT_TRUE(done.get().ok());
  AgentConfig expected_file = c;
  expected_file.support_mode = SupportMode::Persistent;
  EXPECT_EQ(stored(), expected_file);
  // An ad-hoc session's teardown clears the banner's session record; this one no longer is one.
  std::lock_guard lock(services_.banner->mu);
  EXPECT_TRUE(services_.banner->banner_log.empty());
}

}  // namespace
}  // namespace vimo
