#include "src/service/report_timers.h"

#include <gtest/gtest.h>

namespace vimo {
namespace {

using namespace std::chrono_literals;
using Clock = JitteredInterval::Clock;

TEST(ReportTimers, FirstDelaysFollowTheDeviceHash) {
  EXPECT_EQ(fnv1a64("abc"), 0xe71fa2190541574bULL);
  EXPECT_EQ(fnv1a64(""), 0xcbf29ce484222325ULL);
  struct Case {
    std::string id;
    std::uint64_t heartbeat, telemetry, inventory, patch_scan;
  };
  for (const Case& c : {Case{"", 5, 78, 21628, 21628}, Case{"abc", 4, 52, 22313, 22313}}) {
    const auto d = report_first_delays(c.id);
    EXPECT_EQ(d.heartbeat, c.heartbeat) << c.id;
    EXPECT_EQ(d.telemetry, c.telemetry) << c.id;
    EXPECT_EQ(d.inventory, c.inventory) << c.id;
    EXPECT_EQ(d.patch_scan, c.patch_scan) << c.id;
  }
  // Every device id lands in the documented ranges, and the same id gives the same phase.
  for (int i = 0; i < 200; ++i) {
    const auto d = report_first_delays("device-" + std::to_string(i));
    EXPECT_GE(d.heartbeat, 3u);
    EXPECT_LE(d.heartbeat, 7u);
    EXPECT_GE(d.telemetry, 1u);
    EXPECT_LE(d.telemetry, 120u);
    EXPECT_GE(d.inventory, 20700u);
    EXPECT_LE(d.inventory, 22500u);
    EXPECT_EQ(d.inventory, d.patch_scan);
    EXPECT_EQ(report_first_delays("device-" + std::to_string(i)).telemetry, d.telemetry);
  }
}

TEST(ReportTimers, LateFiringMovesTheGridWithoutABurst) {
  const auto t0 = Clock::now();
  auto timer = jittered_interval(4, 10, 1s, t0);
  EXPECT_EQ(timer.deadline(), t0 + 4s);
  EXPECT_FALSE(timer.due(t0 + 3s));
  timer.take(t0 + 4s);  // on time: the grid holds
  EXPECT_EQ(timer.deadline(), t0 + 14s);
  timer.take(t0 + 47s);  // 33 s late: one firing, the next a full period later
  EXPECT_EQ(timer.deadline(), t0 + 57s);
  EXPECT_FALSE(timer.due(t0 + 56s));
  // The period is at least one unit.
  EXPECT_EQ(jittered_interval(0, 0, 1s, t0).period(), 1s);
}

TEST(ReportTimers, ServerHeartbeatPeriod) {
  const auto t0 = Clock::now();
  HeartbeatTimer hb;
  hb.timer = jittered_interval(4, 10, 1s, t0);
  set_heartbeat_interval(hb, 10, t0 + 2s);  // the same period keeps the phase
  EXPECT_EQ(hb.timer.deadline(), t0 + 4s);
  set_heartbeat_interval(hb, 30, t0 + 2s);  // a new one starts one new period from now
  EXPECT_EQ(hb.current_secs, 30u);
  EXPECT_EQ(hb.timer.deadline(), t0 + 32s);
  EXPECT_EQ(hb.timer.period(), 30s);
  set_heartbeat_interval(hb, 0, t0 + 5s);  // 0 counts as 1
  EXPECT_EQ(hb.current_secs, 1u);
  EXPECT_EQ(hb.timer.deadline(), t0 + 6s);
  set_heartbeat_interval(hb, 1, t0 + 5500ms);
  EXPECT_EQ(hb.timer.deadline(), t0 + 6s);
}

TEST(ReportTimers, UptimeNeverNegative) {
  using SysClock = std::chrono::system_clock;
  const SysClock::time_point now(1'700'000'000s);
  EXPECT_EQ(uptime_secs(now, SysClock::time_point(1'699'990'000s)), 10000u);
  EXPECT_EQ(uptime_secs(now, SysClock::time_point(1'800'000'000s)), 0u);
  EXPECT_EQ(uptime_secs(now, std::nullopt), 1'700'000'000u);
}

}  // namespace
}  // namespace vimo
