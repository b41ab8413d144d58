#include "src/remote_desktop/perf_meter.h"

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace vimo {
namespace {

using namespace std::chrono_literals;

// A monotonic clock the test moves by hand.
struct ManualClock {
  std::shared_ptr<std::atomic<std::chrono::steady_clock::time_point>> now =
      std::make_shared<std::atomic<std::chrono::steady_clock::time_point>>(std::chrono::steady_clock::time_point{} +
                                                                           1h);
  PerfMeter::Clock clock() const {
    return [now = now] { return now->load(); };
  }
  void advance(std::chrono::steady_clock::duration d) { now->store(now->load() + d); }
  void set(std::chrono::steady_clock::time_point t) { now->store(t); }
};

TEST(PerfMeter, ReportsAtOnceThenAtMostOncePerSecond) {
  ManualClock clock;
  auto meter = PerfMeter::create(PerfMeter::kReportInterval, clock.clock());
  meter->count_captured();
  meter->count_captured();
  meter->count_encoded();
  meter->count_sent();
  meter->count_dropped();
  meter->set_queue_depth(2);

  auto first = update_perf_meter(*meter);
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(first->capture_total, 2U);
  EXPECT_EQ(first->encode_total, 1U);
  EXPECT_EQ(first->sent_total, 1U);
  EXPECT_EQ(first->dropped_total, 1U);
  EXPECT_EQ(first->queue_depth, 2U);
  ASSERT_TRUE(first->captured_at.has_value());

  clock.advance(500ms);
  meter->count_captured();
  EXPECT_FALSE(update_perf_meter(*meter).has_value());

  clock.advance(700ms);  // 1.2 s after the first report
  meter->set_queue_depth(0);
  auto second = update_perf_meter(*meter);
  ASSERT_TRUE(second.has_value());
  EXPECT_EQ(second->capture_total, 3U);  // totals since the start, never differences
  EXPECT_EQ(second->queue_depth, 0U);
  EXPECT_GE(*second->captured_at, *first->captured_at);

  // A clock that reads earlier than the last report yields nothing.
  clock.advance(-10s);
  EXPECT_FALSE(update_perf_meter(*meter).has_value());
}

TEST(PerfMeter, ReportsAfterExactlyOneInterval) {
  ManualClock clock;
  auto meter = PerfMeter::create(250ms, clock.clock());
  ASSERT_TRUE(update_perf_meter(*meter).has_value());
  clock.advance(249ms);
  EXPECT_FALSE(update_perf_meter(*meter).has_value());
  clock.advance(1ms);
  EXPECT_TRUE(update_perf_meter(*meter).has_value());
}

TEST(PerfMeter, RacingUpdatesYieldOneReport) {
  ManualClock clock;
  auto meter = PerfMeter::create(PerfMeter::kReportInterval, clock.clock());
  constexpr int kThreads = 8;
  for (int round = 0; round < 20; ++round) {
    clock.advance(1s);
    std::atomic<int> ready{0};
    std::atomic<int> reports{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < kThreads; ++i) {
      threads.emplace_back([&] {
        meter->count_encoded();
        ready.fetch_add(1);
        while (ready.load() < kThreads) std::this_thread::yield();
        if (update_perf_meter(*meter)) reports.fetch_add(1);
      });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(reports.load(), 1) << "round " << round;
  }
}

}  // namespace
}  // namespace vimo
