// The counters of one remote-desktop session and the gate that lets at most one
// `remote_desktop_performance` report through per interval (one second by default).
//
// One meter is shared by every half of a session. The counters and the gauge are atomics any
// thread may bump at any time, so a snapshot is not a consistent cut across them; the mutex guards
// only the instant of the last report, so racing updates still yield one report per interval.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

#include "shared/records/remote_desktop.h"

namespace vimo {

class PerfMeter {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;
  static constexpr std::chrono::seconds kReportInterval{1};

  // Counters at 0 and the last report one interval in the past, so the first update reports.
  // `clock` reads the monotonic clock (steady_clock when empty).
  static std::shared_ptr<PerfMeter> create(std::chrono::steady_clock::duration interval = kReportInterval,
                                           Clock clock = {});

  void count_captured() { capture_total_.fetch_add(1, std::memory_order_relaxed); }
  void count_encoded() { encode_total_.fetch_add(1, std::memory_order_relaxed); }
  void count_sent() { sent_total_.fetch_add(1, std::memory_order_relaxed); }
  void count_dropped() { dropped_total_.fetch_add(1, std::memory_order_relaxed); }
  void set_queue_depth(std::uint32_t depth) { queue_depth_.store(depth, std::memory_order_relaxed); }

  // The totals since the start of the session and the gauge, stamped now, when a whole interval
  // has passed since the last report (which then becomes now); otherwise none.
  std::optional<RemoteDesktopPerformance> update();

  PerfMeter(std::chrono::steady_clock::duration interval, Clock clock);
  PerfMeter(const PerfMeter&) = delete;
  PerfMeter& operator=(const PerfMeter&) = delete;

 private:
  const std::chrono::steady_clock::duration interval_;
  const Clock clock_;
  std::mutex gate_;
  std::chrono::steady_clock::time_point last_report_;
  std::atomic<std::uint64_t> capture_total_{0};
  std::atomic<std::uint64_t> encode_total_{0};
  std::atomic<std::uint64_t> sent_total_{0};
  std::atomic<std::uint64_t> dropped_total_{0};
  std::atomic<std::uint32_t> queue_depth_{0};
};

inline std::optional<RemoteDesktopPerformance> update_perf_meter(PerfMeter& meter) { return meter.update(); }

}  // namespace vimo
