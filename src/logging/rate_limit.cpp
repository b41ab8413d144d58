#include "src/logging/rate_limit.h"

namespace vimo::log {

RateDecision RateLimiter::admit(std::string_view target, std::string_view message, Time now) {
  std::lock_guard<std::mutex> lock(mutex_);
  const auto ended = [&](const Window& w) { return now < w.start || now - w.start >= options_.interval; };
  Window* window = nullptr;
  auto key = std::make_pair(std::string(target), std::string(message));
  if (auto it = windows_.find(key); it != windows_.end()) {
    window = &it->second;
  } else {
    if (windows_.size() >= options_.max_kinds) {
      std::erase_if(windows_, [&](const auto& entry) { return ended(entry.second) && entry.second.suppressed == 0; });
    }
    if (windows_.size() < options_.max_kinds) {
      window = &windows_.emplace(std::move(key), Window{now, 0, 0}).first->second;
    } else {
      window = &overflow_;
    }
  }
  RateDecision decision;
  decision.interval = options_.interval;
  if (ended(*window)) {
    if (window->suppressed > 0) decision.suppressed = window->suppressed;
    *window = Window{now, 0, 0};
  }
  if (window->written < options_.burst) {
    ++window->written;
    decision.write = true;
  } else {
    ++window->suppressed;
  }
  return decision;
}

}  // namespace vimo::log
