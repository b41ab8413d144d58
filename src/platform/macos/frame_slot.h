// One captured frame, and the single-frame mailbox between a capture stream's delivery thread and
// the pipeline that takes its frames.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <type_traits>
#include <utility>
#include <vector>

#include "src/base/notify.h"

namespace vimo::platform {

// The pixel memory of one stream's frames, kept for the next frames once a frame is dropped: a
// frame of the stream's size then costs no allocation (and, at 4K, no mapping and first touch of
// fresh pages). A few blocks of the size last asked for are kept; memory of any other size goes
// back to the system. Shared by the stream's slot and, through their allocator, its frames.
class FramePool {
 public:
  FramePool() = default;
  FramePool(const FramePool&) = delete;
  FramePool& operator=(const FramePool&) = delete;
  ~FramePool() {
    for (const Block& b : kept_) ::operator delete(b.memory, b.size);
  }

  void* take(std::size_t size) {
    {
      std::lock_guard lock(mutex_);
      wanted_ = size;
      for (auto it = kept_.begin(); it != kept_.end(); ++it) {
        if (it->size == size) {
          void* memory = it->memory;
          kept_.erase(it);
          return memory;
        }
      }
    }
    return ::operator new(size);
  }

  void give_back(void* memory, std::size_t size) {
    {
      std::lock_guard lock(mutex_);
      if (size == wanted_ && kept_.size() < kKeptBlocks) {
        kept_.push_back(Block{memory, size});
        return;
      }
    }
    ::operator delete(memory, size);
  }

 private:
  struct Block {
    void* memory;
    std::size_t size;
  };
  // The frames a pipeline holds at once: one being copied out, one in the slot, one being encoded
  // and one it has just let go of.
  static constexpr std::size_t kKeptBlocks = 4;
  std::mutex mutex_;
  std::vector<Block> kept_;
  std::size_t wanted_ = 0;
};

// Takes frame memory from a pool when it has one (plain allocation otherwise), and leaves new
// bytes uninitialised: every byte of a frame is written by its copy-out.
template <typename T>
struct FrameAllocator {
  using value_type = T;
  FrameAllocator() = default;
  explicit FrameAllocator(std::shared_ptr<FramePool> p) : pool(std::move(p)) {}
  template <typename U>
  FrameAllocator(const FrameAllocator<U>& other) : pool(other.pool) {}  // NOLINT: a rebinding copy

  T* allocate(std::size_t n) {
    const std::size_t size = n * sizeof(T);
    return static_cast<T*>(pool ? pool->take(size) : ::operator new(size));
  }
  void deallocate(T* p, std::size_t n) {
    const std::size_t size = n * sizeof(T);
    if (pool) {
      pool->give_back(p, size);
    } else {
      ::operator delete(p, size);
    }
  }
  template <typename U>
  void construct(U* p) {
    ::new (static_cast<void*>(p)) U;
  }
  template <typename U, typename... Args>
  void construct(U* p, Args&&... args) {
    ::new (static_cast<void*>(p)) U(std::forward<Args>(args)...);
  }

  // Frames keep their pool when moved, copied or swapped.
  using propagate_on_container_move_assignment = std::true_type;
  using propagate_on_container_copy_assignment = std::true_type;
  using propagate_on_container_swap = std::true_type;
  template <typename U>
  bool operator==(const FrameAllocator<U>& other) const {
    return pool == other.pool;
  }

  std::shared_ptr<FramePool> pool;
};

using FrameBytes = std::vector<std::uint8_t, FrameAllocator<std::uint8_t>>;

struct CapturedFrame {
  FrameBytes rgba;                                    // width × height × 4 bytes, rows top to bottom, no padding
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

  // `size` bytes for a frame of this stream, their content left as it was.
  FrameBytes frame_bytes(std::size_t size) {
    FrameBytes bytes{FrameAllocator<std::uint8_t>(pool_)};
    bytes.resize(size);
    return bytes;
  }

 private:
  std::shared_ptr<FramePool> pool_ = std::make_shared<FramePool>();
  std::mutex mutex_;
  std::optional<CapturedFrame> frame_;
  Notify ready_;
};

}  // namespace vimo::platform
