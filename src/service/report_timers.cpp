#include "src/service/report_timers.h"

#include <algorithm>

namespace vimo {

std::uint64_t fnv1a64(std::string_view bytes) {
  std::uint64_t h = kFnvOffsetBasis;
  for (unsigned char b : bytes) {
    h ^= b;
    h *= kFnvPrime;
  }
  return h;
}

ReportFirstDelays report_first_delays(std::string_view device_id) {
  const std::uint64_t h = fnv1a64(device_id);
  ReportFirstDelays d;
  d.heartbeat = 3 + h % 5;
  d.telemetry = 1 + h % 120;
  d.inventory = 20700 + h % 1801;
  d.patch_scan = 20700 + h % 1801;
  return d;
}

namespace {
// A firing taken within this much of its deadline counts as on time and keeps the grid.
constexpr auto kOnTimeTolerance = std::chrono::milliseconds(5);
}  // namespace

JitteredInterval::JitteredInterval(Clock::time_point start, Clock::duration first_delay, Clock::duration period)
    : next_(start + first_delay), period_(period) {}

void JitteredInterval::take(Clock::time_point now) {
  const auto tolerance = std::min<Clock::duration>(kOnTimeTolerance, period_ / 10);
  if (now > next_ + tolerance)
    next_ = now + period_;
  else
    next_ += period_;
}

JitteredInterval jittered_interval(std::uint64_t first_delay_secs, std::uint64_t period_secs,
                                   std::chrono::steady_clock::duration time_unit,
                                   JitteredInterval::Clock::time_point now) {
  const auto period = std::max<std::uint64_t>(period_secs, 1);
  return JitteredInterval(now, time_unit * static_cast<std::int64_t>(first_delay_secs),
                          time_unit * static_cast<std::int64_t>(period));
}

void set_heartbeat_interval(HeartbeatTimer& heartbeat, std::uint64_t secs, JitteredInterval::Clock::time_point now) {
  const std::uint64_t wanted = secs == 0 ? 1 : secs;
  if (wanted == heartbeat.current_secs) return;
  heartbeat.current_secs = wanted;
  heartbeat.timer = jittered_interval(wanted, wanted, heartbeat.time_unit, now);
}

std::uint64_t uptime_secs(std::chrono::system_clock::time_point now,
                          std::optional<std::chrono::system_clock::time_point> boot_time) {
  using namespace std::chrono;
  const auto now_secs = duration_cast<seconds>(now.time_since_epoch()).count();
  const auto boot_secs = boot_time ? duration_cast<seconds>(boot_time->time_since_epoch()).count() : 0;
  const double diff = static_cast<double>(now_secs) - static_cast<double>(boot_secs);
  return diff <= 0 ? 0 : static_cast<std::uint64_t>(diff);
}

}  // namespace vimo
