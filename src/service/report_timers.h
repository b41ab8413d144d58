// The session's periodic report timers, phased per device by the FNV-1a hash of its id, and the
// arithmetic of the heartbeat's uptime.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string_view>

namespace vimo {

inline constexpr std::uint64_t kFnvOffsetBasis = 0xcbf29ce484222325ULL;
inline constexpr std::uint64_t kFnvPrime = 0x100000001b3ULL;

inline constexpr std::uint64_t kHeartbeatPeriodSecs = 10;
inline constexpr std::uint64_t kTelemetryPeriodSecs = 120;
inline constexpr std::uint64_t kInventoryPeriodSecs = 21600;
inline constexpr std::uint64_t kPatchScanPeriodSecs = 21600;

// 64-bit FNV-1a over the bytes of the text.
std::uint64_t fnv1a64(std::string_view bytes);

// First delays, in seconds, of the four report timers for a device id.
struct ReportFirstDelays {
  std::uint64_t heartbeat = 0;
  std::uint64_t telemetry = 0;
  std::uint64_t inventory = 0;
  std::uint64_t patch_scan = 0;
};
ReportFirstDelays report_first_delays(std::string_view device_id);

// A periodic timer on the monotonic clock. A firing taken late moves the next one a full period
// after the moment it was taken: missed firings are neither made up in a burst nor kept on the
// old grid.
class JitteredInterval {
 public:
  using Clock = std::chrono::steady_clock;
  JitteredInterval() = default;
  JitteredInterval(Clock::time_point start, Clock::duration first_delay, Clock::duration period);

  Clock::time_point deadline() const { return next_; }
  Clock::duration period() const { return period_; }
  bool due(Clock::time_point now) const { return now >= next_; }
  // Takes the firing that is due at `now` and schedules the next one.
  void take(Clock::time_point now);

 private:
  Clock::time_point next_{};
  Clock::duration period_{std::chrono::seconds(1)};
};

// `first_delay_secs` and `period_secs` count in units of `time_unit` (one second in service,
// shorter in tests); the period is at least one unit.
JitteredInterval jittered_interval(std::uint64_t first_delay_secs, std::uint64_t period_secs,
                                   std::chrono::steady_clock::duration time_unit = std::chrono::seconds(1),
                                   JitteredInterval::Clock::time_point now = JitteredInterval::Clock::now());

// The heartbeat timer with the period in force, which the server can change.
struct HeartbeatTimer {
  JitteredInterval timer;
  std::uint64_t current_secs = kHeartbeatPeriodSecs;
  std::chrono::steady_clock::duration time_unit = std::chrono::seconds(1);
};

// Applies a period from the server: 0 counts as 1; the same period keeps the phase; a new one
// restarts the timer with its first firing one new period from now.
void set_heartbeat_interval(HeartbeatTimer& heartbeat, std::uint64_t secs,
                            JitteredInterval::Clock::time_point now = JitteredInterval::Clock::now());

// Whole seconds between the boot time and now (wall clock); never negative; an unknown boot time
// counts as the epoch.
std::uint64_t uptime_secs(std::chrono::system_clock::time_point now,
                          std::optional<std::chrono::system_clock::time_point> boot_time);

}  // namespace vimo
