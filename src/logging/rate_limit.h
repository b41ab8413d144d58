// Repeated log events of one kind (one target and message): in each interval the first few are
// written and the rest only counted; the first event of a kind after its interval has ended
// first writes one summary line with that count, then starts a new interval. A flood of one
// warning therefore costs a few lines per interval, however fast it comes.
//
//   VIMO_WARN_LIMITED(kLogTarget, "input dropped: unknown session", log::server_dbg("session_id", id));
//
// The macros (in logging.h) are used like VIMO_WARN and friends. The counts belong to the
// installed subscriber, so every test's captured log starts afresh.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace vimo::log {

struct RateLimitOptions {
  // Events of one kind written per interval.
  std::uint32_t burst = 10;
  std::chrono::seconds interval{60};
  // Kinds tracked at once; beyond that the kinds whose interval has ended are forgotten, and
  // while none has, every further kind shares one count.
  std::size_t max_kinds = 256;
};

// The decision for one event.
struct RateDecision {
  bool write = false;
  // Events of this kind left out in its interval that has just ended: a summary line is due.
  std::optional<std::uint64_t> suppressed;
  std::chrono::seconds interval{0};
};

// The counts of each kind. Safe from any thread.
class RateLimiter {
 public:
  using Time = std::chrono::system_clock::time_point;
  explicit RateLimiter(RateLimitOptions options = {}) : options_(options) {}

  RateDecision admit(std::string_view target, std::string_view message, Time now);

 private:
  struct Window {
    Time start;
    std::uint32_t written = 0;
    std::uint64_t suppressed = 0;
  };
  RateLimitOptions options_;
  std::mutex mutex_;
  std::map<std::pair<std::string, std::string>, Window, std::less<>> windows_;
  Window overflow_;
};

}  // namespace vimo::log
