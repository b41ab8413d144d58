#include "src/remote_desktop/perf_meter.h"

#include <utility>

#include "shared/json/rfc3339.h"

namespace vimo {

std::shared_ptr<PerfMeter> PerfMeter::create(std::chrono::steady_clock::duration interval, Clock clock) {
  if (!clock) clock = [] { return std::chrono::steady_clock::now(); };
  return std::make_shared<PerfMeter>(interval, std::move(clock));
}

PerfMeter::PerfMeter(std::chrono::steady_clock::duration interval, Clock clock)
    : interval_(interval), clock_(std::move(clock)), last_report_(clock_() - interval_) {}

std::optional<RemoteDesktopPerformance> PerfMeter::update() {
  std::lock_guard lock(gate_);
  const auto now = clock_();
  if (now < last_report_ || now - last_report_ < interval_) return std::nullopt;
  last_report_ = now;
  RemoteDesktopPerformance snapshot;
  snapshot.capture_total = capture_total_.load(std::memory_order_relaxed);
  snapshot.encode_total = encode_total_.load(std::memory_order_relaxed);
  snapshot.sent_total = sent_total_.load(std::memory_order_relaxed);
  snapshot.dropped_total = dropped_total_.load(std::memory_order_relaxed);
  snapshot.queue_depth = queue_depth_.load(std::memory_order_relaxed);
  snapshot.captured_at = json::UtcTime::now();
  return snapshot;
}

}  // namespace vimo
