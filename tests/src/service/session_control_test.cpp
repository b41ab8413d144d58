// The session-control commands against a configuration file in a temporary directory.
#include "src/service/session_control.h"

#include <gtest/gtest.h>

#include "tests/support/session_control_test_util.h"

namespace vimo {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

using testing::events;

class SessionControlTest : public ::testing::Test {
 protected:
  void SetUp() override {
    session_ = testing::sample_config();
    session_.fallback_server_urls = {"https://a.example", "https://b.example"};
  }

  void save(const AgentConfig& c) {
    Status s = save_agent_config(c, path_, storage_);
    ASSERT_TRUE(s.ok()) << s.error().chain_text();
  }
  AgentConfig stored() {
    auto r = load_agent_config(path_, storage_);
    EXPECT_TRUE(r.ok()) << r.error().chain_text();
    return r.ok() ? std::move(*r) : AgentConfig{};
  }
  static ConfigStorageOptions failing_at(ConfigStorageOptions options, SaveStep step) {
    options.fault = [step](SaveStep s) {
      return s == step ? std::make_error_code(std::errc::io_error) : std::error_code{};
    };
    return options;
  }

  testing::TempConfigStore store_;
  const ConfigStorageOptions& storage_ = store_.storage;
  const fs::path& path_ = store_.path;
  AgentConfig session_;
};

TEST_F(SessionControlTest, FallbacksEqualToTheSessionsAreNeitherWrittenNorLogged) {
  save(session_);
  const std::string before = testing::read_file(path_);
  const auto written_at = fs::last_write_time(path_);
  log::CapturedLog log("vimo_agent::run=trace");
  store_fallback_server_urls(session_, path_, {"https://a.example", "https://b.example"}, storage_);
  EXPECT_TRUE(events(log).empty());
  EXPECT_EQ(testing::read_file(path_), before);
  EXPECT_EQ(fs::last_write_time(path_), written_at);
}

TEST_F(SessionControlTest, ChangedFallbacksAreStoredAsReceivedAndLoggedAsAList) {
  struct Case {
    std::vector<std::string> urls;
    std::string logged;
  };
  const Case cases[] = {
      {{"https://b.example", "https://a.example"}, R"(["https://b.example", "https://a.example"])"},
      {{" https://c.example ", "", "https://c.example"}, R"([" https://c.example ", "", "https://c.example"])"},
      {{}, "[]"},
      {{"https://a.example"}, R"(["https://a.example"])"},
  };
  for (const auto& c : cases) {
    save(session_);
    log::CapturedLog log("vimo_agent::run=trace");
    store_fallback_server_urls(session_, path_, c.urls, storage_);
    EXPECT_EQ(events(log), std::vector<std::string>{"INFO stored server-provided fallback URLs fallbacks=" + c.logged});
    EXPECT_EQ(stored().fallback_server_urls, c.urls);
  }
  // The session's own record is left as it was.
  EXPECT_EQ(session_.fallback_server_urls, (std::vector<std::string>{"https://a.example", "https://b.example"}));
}

TEST_F(SessionControlTest, StoringFallbacksKeepsWhatChangedOnDiskSinceTheSessionStarted) {
  // The session started in ad-hoc mode; since then the file was upgraded and edited.
  session_.support_mode = SupportMode::AdHoc;
  AgentConfig on_disk = session_;
  on_disk.support_mode = SupportMode::Persistent;
  on_disk.log_filter = "debug";
  on_disk.server_url = "https://moved.example";
  save(on_disk);
  store_fallback_server_urls(session_, path_, {"https://c.example"}, storage_);
  AgentConfig expected = on_disk;
  expected.fallback_server_urls = {"https://c.example"};
  EXPECT_EQ(stored(), expected);
}

TEST_F(SessionControlTest, AFailedStoreIsLoggedAndKeepsTheStoredList) {
  save(session_);
  const std::string before = testing::read_file(path_);
  {
    log::CapturedLog log("vimo_agent::run=trace");
    store_fallback_server_urls(session_, path_, {"https://c.example"}, failing_at(storage_, SaveStep::Rename));
    const auto lines = events(log);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].rfind("WARN could not persist fallback server URLs error=", 0), 0u) << lines[0];
    EXPECT_EQ(testing::read_file(path_), before);
  }
  {
    // A file that cannot be read is not replaced by the session's record.
    fs::remove(path_);
    log::CapturedLog log("vimo_agent::run=trace");
    store_fallback_server_urls(session_, path_, {"https://c.example"}, storage_);
    const auto lines = events(log);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].rfind("WARN could not persist fallback server URLs error=", 0), 0u) << lines[0];
    EXPECT_FALSE(fs::exists(path_));
  }
}

TEST_F(SessionControlTest, WelcomeLogsStoresAndAppliesThePeriodEvenWhenTheStoreFails) {
  save(session_);
  const auto t0 = JitteredInterval::Clock::now();
  HeartbeatTimer heartbeat;
  heartbeat.timer = jittered_interval(4, kHeartbeatPeriodSecs, 1s, t0);
  server::Welcome welcome;
  welcome.device_id = "dev-42";
  welcome.heartbeat_interval_secs = 30;
  welcome.fallback_urls = {"https://c.example"};
  {
    log::CapturedLog log("vimo_agent::run=trace");
    handle_welcome(welcome, session_, path_, heartbeat, storage_);
    EXPECT_EQ(events(log), (std::vector<std::string>{
                               R"(INFO server welcomed us device_id="dev-42" heartbeat_interval_secs=30)",
                               R"(INFO stored server-provided fallback URLs fallbacks=["https://c.example"])"}));
    EXPECT_EQ(stored().fallback_server_urls, welcome.fallback_urls);
    EXPECT_EQ(heartbeat.current_secs, 30u);
    EXPECT_GE(heartbeat.timer.deadline(), t0 + 30s);
  }
  {
    const ConfigStorageOptions failing = failing_at(storage_, SaveStep::WriteTemp);
    welcome.heartbeat_interval_secs = 0;
    welcome.fallback_urls = {"https://d.example"};
    handle_welcome(welcome, session_, path_, heartbeat, failing);
    EXPECT_EQ(heartbeat.current_secs, 1u);
    EXPECT_EQ(stored().fallback_server_urls, std::vector<std::string>{"https://c.example"});
  }
}

TEST_F(SessionControlTest, ConfigIsLoggedAlsoForThePeriodInForceWhichKeepsItsPhase) {
  const auto t0 = JitteredInterval::Clock::now();
  HeartbeatTimer heartbeat;
  heartbeat.timer = jittered_interval(4, kHeartbeatPeriodSecs, 1s, t0);
  const auto phase = heartbeat.timer.deadline();
  log::CapturedLog log("vimo_agent::run=trace");
  handle_config(server::Config{10}, heartbeat);
  EXPECT_EQ(heartbeat.timer.deadline(), phase);
  handle_config(server::Config{45}, heartbeat);
  EXPECT_EQ(heartbeat.current_secs, 45u);
  EXPECT_GE(heartbeat.timer.deadline(), t0 + 45s);
  EXPECT_EQ(events(log),
            (std::vector<std::string>{"INFO server pushed new heartbeat interval heartbeat_interval_secs=10",
                                      "INFO server pushed new heartbeat interval heartbeat_interval_secs=45"}));
}

TEST_F(SessionControlTest, UpgradeClearsTheFlagAndRewritesTheFileAsItIsOnDisk) {
  for (const SupportMode mode : {SupportMode::AdHoc, SupportMode::Persistent}) {
    AgentConfig on_disk = session_;
    on_disk.support_mode = mode;
    on_disk.fallback_server_urls = {"https://edited.example"};
    save(on_disk);
    std::atomic<bool> adhoc{true};
    log::CapturedLog log("vimo_agent::run=trace");
    handle_upgrade_to_persistent(adhoc, path_, storage_);
    EXPECT_FALSE(adhoc.load());
    EXPECT_EQ(events(log), (std::vector<std::string>{"INFO server upgraded this agent from ad-hoc to persistent",
                                                     "INFO agent config updated to persistent mode"}));
    AgentConfig expected = on_disk;
    expected.support_mode = SupportMode::Persistent;
    EXPECT_EQ(stored(), expected);
    EXPECT_NE(testing::read_file(path_).find("support_mode = \"persistent\""), std::string::npos);
  }
}

TEST_F(SessionControlTest, UpgradeWithAnUnreadableOrUnwritableFileStillClearsTheFlag) {
  {
    std::atomic<bool> adhoc{true};
    log::CapturedLog log("vimo_agent::run=trace");
    handle_upgrade_to_persistent(adhoc, path_, storage_);  // no file
    EXPECT_FALSE(adhoc.load());
    const auto lines = events(log);
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[1].rfind("WARN failed to load config for upgrade to persistent error=", 0), 0u) << lines[1];
    EXPECT_FALSE(fs::exists(path_));
  }
  {
    AgentConfig on_disk = session_;
    on_disk.support_mode = SupportMode::AdHoc;
    save(on_disk);
    const std::string before = testing::read_file(path_);
    std::atomic<bool> adhoc{true};
    log::CapturedLog log("vimo_agent::run=trace");
    handle_upgrade_to_persistent(adhoc, path_, failing_at(storage_, SaveStep::Rename));
    EXPECT_FALSE(adhoc.load());
    const auto lines = events(log);
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[1].rfind("WARN failed to save upgraded persistent config error=", 0), 0u) << lines[1];
    EXPECT_EQ(testing::read_file(path_), before);
  }
}

}  // namespace
}  // namespace vimo
