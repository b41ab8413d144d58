#include "src/service/session_watchers.h"

#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "src/base/async_sync.h"
#include "src/logging/logging.h"

#include "tests/support/block.h"
#include "tests/support/eventually.h"
#include "tests/support/fake_adhoc_banner.h"
#include "tests/support/fake_desktop_helpers.h"
#include "tests/support/fake_self_maintenance.h"
#include "tests/support/temp_dir.h"

namespace vimo {
namespace {

using namespace std::chrono_literals;

class WatcherTest : public ::testing::Test {
 protected:
  std::unique_ptr<Runtime> rt = std::move(*Runtime::create({2, 1}));
  std::shared_ptr<testing::FakeDesktopHelpers> helpers = std::make_shared<testing::FakeDesktopHelpers>();
  std::shared_ptr<testing::FakeAdhocBanner> banner = std::make_shared<testing::FakeAdhocBanner>();
  std::shared_ptr<testing::FakeSelfMaintenance> self = std::make_shared<testing::FakeSelfMaintenance>();

  int probes() {
    std::lock_guard lock(helpers->mu);
    return helpers->probes;
  }
};

RemoteDesktopCapabilities with(RemoteDesktopCapabilities base, void (*change)(RemoteDesktopCapabilities&)) {
  change(base);
  return base;
}

TEST_F(WatcherTest, CapabilityChangesOfTheThreeComparedMembersAreReportedWhole) {
  const auto a = unavailable_capabilities("no interactive console user signed in");
  const auto b = with(a, [](RemoteDesktopCapabilities& r) { r.display_count = 2; });
  // Input, reason and transports alone are not reported: the baseline stays b.
  const auto c = with(b, [](RemoteDesktopCapabilities& r) {
    r.input_available = true;
    r.unavailable_reason.reset();
    r.supported_transports = {"relay"};
  });
  const auto d = with(c, [](RemoteDesktopCapabilities& r) { r.permissions_granted = true; });
  const auto e = with(d, [](RemoteDesktopCapabilities& r) { r.capture_available = true; });
  {
    std::lock_guard lock(helpers->mu);
    // The first is the baseline; a change before it is never reported.
    helpers->probe_results = {b, b, c, d, d, e};  // the last one repeats
  }
  auto [tx, rx] = make_agent_queue();
  TaskHandle watcher = TaskHandle::spawn(rt->executor(), watch_macos_capabilities(tx, "dev-1", helpers, 5ms));
  tx.reset();
  ASSERT_TRUE(testing::eventually([&] { return probes() >= 10; }));
  watcher.abort();
  ASSERT_TRUE(testing::block(*rt, watcher.wait_for(5s)));

  std::vector<AgentMessage> sent;
  while (auto m = rx.try_receive()) sent.push_back(std::move(*m));
  ASSERT_EQ(sent.size(), 2u);
  const auto& first = std::get<agent::CapabilitiesUpdate>(sent[0]);
  const auto& second = std::get<agent::CapabilitiesUpdate>(sent[1]);
  EXPECT_EQ(first.device_id, "dev-1");
  EXPECT_EQ(first.capabilities, d);
  EXPECT_EQ(second.capabilities, e);
  EXPECT_EQ(
      agent_message_to_string(sent[0]),
      R"({"type":"capabilities_update","device_id":"dev-1","capabilities":{"capture_available":false,)"
      R"("input_available":true,"clipboard_available":false,"supported_transports":["relay"],"display_count":2,)"
      R"("permissions_granted":true,"chunked_file_transfer":false,"system_explorer":true,"remote_fs_delete":true,)"
      R"("diagnostic_code":"macos.console_user_helper_unavailable"},"envelope":{"ts":")" +
          json::format_rfc3339(first.envelope.ts) + R"("}})");

  // Stopped means stopped: no probe after the abort.
  const int after = probes();
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(probes(), after);
}

// Counts the blocking calls that ran anywhere but on the blocking pool.
struct OffPoolCalls {
  boost::asio::thread_pool& pool;
  std::atomic<int> count{0};
  void note() {
    if (!pool.get_executor().running_in_this_thread()) ++count;
  }
};

class PoolCheckedBanner : public testing::FakeAdhocBanner {
 public:
  explicit PoolCheckedBanner(OffPoolCalls& off_pool) : off_pool_(off_pool) {}
  bool take_adhoc_end_request(std::chrono::system_clock::time_point since) override {
    off_pool_.note();
    return FakeAdhocBanner::take_adhoc_end_request(since);
  }

 private:
  OffPoolCalls& off_pool_;
};

class PoolCheckedSelf : public testing::FakeSelfMaintenance {
 public:
  explicit PoolCheckedSelf(OffPoolCalls& off_pool) : off_pool_(off_pool) {}
  Status run_uninstall(bool notify, const std::filesystem::path& config_path, const std::string& device_id) override {
    off_pool_.note();
    return FakeSelfMaintenance::run_uninstall(notify, config_path, device_id);
  }

 private:
  OffPoolCalls& off_pool_;
};

class EndRequestTest : public WatcherTest {
 protected:
  EndRequestTest() {
    banner = std::make_shared<PoolCheckedBanner>(off_pool);
    self = std::make_shared<PoolCheckedSelf>(off_pool);
  }

  EndRequestTimings timings{.poll = 10ms, .after_report = 40ms, .after_uninstall = 40ms};
  std::shared_ptr<EndRequestLink> link = std::make_shared<EndRequestLink>();
  // The marker's file and the uninstall's tools never hold up a thread of the runtime.
  OffPoolCalls off_pool{rt->blocking_pool()};

  void TearDown() override { EXPECT_EQ(off_pool.count.load(), 0); }

  std::future<void> start() {
    return testing::start_task(
        *rt, watch_adhoc_end_request(link, "dev-1", "/tmp/agent.toml", banner, self, rt->blocking_pool(), timings));
  }
};

TEST_F(EndRequestTest, RequestReportsUninstallsAndExitsWithZeroEvenWhenTheUninstallFails) {
  auto [tx, rx] = make_agent_queue();
  auto flag = std::make_shared<std::atomic<bool>>(true);
  link->attach(tx, flag);
  tx.reset();
  banner->end_requested = true;
  log::CapturedLog log("error");
  const auto t0 = std::chrono::steady_clock::now();
  auto done = start();
  ASSERT_EQ(done.wait_for(10s), std::future_status::ready);
  const auto took = std::chrono::steady_clock::now() - t0;
  EXPECT_GE(took, timings.poll + timings.after_report + timings.after_uninstall);
  EXPECT_EQ(self->uninstalled.load(), 2);  // with the end-user notice
  EXPECT_EQ(self->exit_status.load(), 0);
  ASSERT_EQ(log.lines().size(), 1u);
  EXPECT_THAT(log.lines()[0], ::testing::EndsWith("ERROR ad-hoc self-uninstall failed error=uninstall failed in test"));
  auto report = rx.try_receive();
  ASSERT_TRUE(report.has_value());
  const auto& m = std::get<agent::AdHocSelfUninstall>(*report);
  EXPECT_EQ(agent_message_to_string(*report),
            R"({"type":"ad_hoc_self_uninstall","device_id":"dev-1","reason":"end_user_requested","envelope":{"ts":")" +
                json::format_rfc3339(m.envelope.ts) + R"("}})");
}

TEST_F(EndRequestTest, ARequestBetweenSessionsIsHonouredWithoutAReport) {
  link->set_configured_adhoc(true);
  banner->end_requested = true;
  auto done = start();
  ASSERT_EQ(done.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(self->uninstalled.load(), 2);
  EXPECT_EQ(self->exit_status.load(), 0);
}

TEST_F(EndRequestTest, PersistentModeEndsTheWatcherBeforeItLooksAtTheMarker) {
  struct Case {
    bool attached;
    const char* name;
  };
  for (const Case c : {Case{true, "running session switched to persistent"}, Case{false, "configured persistent"}}) {
    banner->end_requested = true;
    self->uninstalled = 0;
    auto [tx, rx] = make_agent_queue();
    if (c.attached) {
      link->attach(tx, std::make_shared<std::atomic<bool>>(false));
    } else {
      link->detach();
      link->set_configured_adhoc(false);
    }
    auto done = start();
    ASSERT_EQ(done.wait_for(10s), std::future_status::ready) << c.name;
    EXPECT_TRUE(banner->end_requested.load()) << c.name;  // never taken
    EXPECT_EQ(self->uninstalled.load(), 0) << c.name;
    EXPECT_EQ(self->exit_status.load(), -1) << c.name;
    EXPECT_FALSE(rx.try_receive().has_value()) << c.name;
  }
}

TEST_F(EndRequestTest, TheFirstLookComesOnePollPeriodAfterTheStart) {
  timings.poll = 1s;
  banner->end_requested = true;
  const auto started = std::chrono::steady_clock::now();
  auto done = start();
  std::this_thread::sleep_for(100ms);
  const bool untouched = banner->end_requested.load();
  // Not looked at yet, when this thread woke within the period (a loaded machine may wake it later).
  if (std::chrono::steady_clock::now() - started < timings.poll) {
    EXPECT_TRUE(untouched);
  }
  ASSERT_EQ(done.wait_for(10s), std::future_status::ready);
  EXPECT_GE(std::chrono::steady_clock::now() - started, timings.poll);
  EXPECT_EQ(self->exit_status.load(), 0);
}

}  // namespace
}  // namespace vimo
