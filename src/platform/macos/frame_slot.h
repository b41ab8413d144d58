// One captured frame, and the single-frame mailbox between a capture stream's delivery thread and
// the pipeline that takes its frames.
#pragma once

#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "src/base/notify.h"

namespace vimo::platform {

struct CapturedFrame {
  std::vector<std::uint8_t> rgba;                     // width × height × 4 bytes, rows top to bottom, no padding
  std::chrono::system_clock::time_point captured_at;  // when it was copied out of the pixel buffer
  std::uint32_t width = 0;
  std::uint32_t height = 0;
};

// Holds the newest frame only: storing replaces an unread frame, taking empties the slot, so a
// reader never gets a frame twice and a slow reader simply misses frames. Shared (by shared_ptr)
// between the stream's output and the capture that reads it.
class LatestFrameSlot {
 public:
  // Swaps the frame in under the lock, then wakes one reader (or leaves the permit).
  void store(CapturedFrame frame) {
    std::optional<CapturedFrame> replaced;
    {
      std::lock_guard lock(mutex_);
      replaced = std::exchange(frame_, std::move(frame));
    }
    ready_.notify_one();
  }

  // The frame, when one is there, leaving the slot empty.
  std::optional<CapturedFrame> take() {
    std::lock_guard lock(mutex_);
    return std::exchange(frame_, std::nullopt);
  }

  // Notified after every store.
  Notify& ready() { return ready_; }

 private:
  std::mutex mutex_;
  std::optional<CapturedFrame> frame_;
  Notify ready_;
};

}  // namespace vimo::platform
