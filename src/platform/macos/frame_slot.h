// One captured frame, and the single-frame mailbox between a capture stream's delivery thread and
// the pipeline that takes its frames.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <iterator>
#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "src/base/notify.h"

namespace vimo::platform {

// The pixel memory of one stream's frames, kept for the next frames once a frame is dropped: a
// frame of the stream's size then costs no allocation (and, at 4K, no mapping and first touch of
// fresh pages). A few blocks of the size last asked for are kept; memory of any other size goes
// back to the system, the blocks kept of the earlier size as soon as another size is asked for.
// Shared by the stream's slot and its frames.
class FramePool {
 public:
  FramePool() { kept_.reserve(kKeptBlocks); }  // so keeping a block never allocates
  FramePool(const FramePool&) = delete;
  FramePool& operator=(const FramePool&) = delete;
  ~FramePool() {
    for (const Block& b : kept_) ::operator delete(b.memory, b.size);
  }

  void* take(std::size_t size) {
    std::vector<Block> stale;
    {
      std::lock_guard lock(mutex_);
      if (size != wanted_) {
        // The stream's frames changed size: what is kept of the old one is no use any more. The
        // list keeps its room, so that keeping a block never allocates.
        stale.reserve(kKeptBlocks);
        stale.swap(kept_);
        wanted_ = size;
      }
      if (!kept_.empty()) {
        void* memory = kept_.back().memory;
        kept_.pop_back();
        return memory;
      }
    }
    for (const Block& b : stale) ::operator delete(b.memory, b.size);
    return ::operator new(size);
  }

  // The bytes of the blocks kept for later frames.
  std::size_t kept_bytes() const {
    std::lock_guard lock(mutex_);
    std::size_t bytes = 0;
    for (const Block& b : kept_) bytes += b.size;
    return bytes;
  }

  void give_back(void* memory, std::size_t size) noexcept {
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
  mutable std::mutex mutex_;
  std::vector<Block> kept_;  // all of size `wanted_`
  std::size_t wanted_ = 0;
};

// The pixel bytes of one frame: one block, taken from the stream's pool when it has one (plain
// allocation otherwise) and given back to it when the frame goes. New bytes are left uninitialised,
// since every byte of a frame is written by its copy-out, and nothing is constructed or destroyed
// byte by byte. Moves keep the block; a copy is a new block of the same pool.
class FrameBytes {
 public:
  FrameBytes() = default;
  FrameBytes(std::shared_ptr<FramePool> pool, std::size_t size) : pool_(std::move(pool)) { allocate(size); }
  // A block holding a copy of [first, last), from no pool.
  template <typename It>
  FrameBytes(It first, It last) {
    allocate(static_cast<std::size_t>(std::distance(first, last)));
    std::copy(first, last, data_);
  }
  FrameBytes(const FrameBytes& other) : pool_(other.pool_) {
    allocate(other.size_);
    if (size_ != 0) std::memcpy(data_, other.data_, size_);
  }
  FrameBytes(FrameBytes&& other) noexcept
      : pool_(std::move(other.pool_)),
        data_(std::exchange(other.data_, nullptr)),
        size_(std::exchange(other.size_, 0)) {}
  FrameBytes& operator=(FrameBytes other) noexcept {
    swap(other);
    return *this;
  }
  ~FrameBytes() { release(); }

  void swap(FrameBytes& other) noexcept {
    std::swap(pool_, other.pool_);
    std::swap(data_, other.data_);
    std::swap(size_, other.size_);
  }

  // Makes the block `size` bytes: the first min(old, new) bytes keep their values, the rest are
  // uninitialised.
  void resize(std::size_t size) {
    if (size == size_) return;
    FrameBytes bigger(pool_, size);
    if (size_ != 0 && size != 0) std::memcpy(bigger.data_, data_, std::min(size, size_));
    swap(bigger);
  }

  std::uint8_t* data() { return data_; }
  const std::uint8_t* data() const { return data_; }
  std::size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  std::uint8_t* begin() { return data_; }
  std::uint8_t* end() { return data_ + size_; }
  const std::uint8_t* begin() const { return data_; }
  const std::uint8_t* end() const { return data_ + size_; }
  std::uint8_t& operator[](std::size_t i) { return data_[i]; }
  const std::uint8_t& operator[](std::size_t i) const { return data_[i]; }
  operator std::span<const std::uint8_t>() const { return {data_, size_}; }  // NOLINT: reads as bytes

 private:
  void allocate(std::size_t size) {
    if (size == 0) return;
    data_ = static_cast<std::uint8_t*>(pool_ ? pool_->take(size) : ::operator new(size));
    size_ = size;
  }
  void release() noexcept {
    if (data_ == nullptr) return;
    if (pool_) {
      pool_->give_back(data_, size_);
    } else {
      ::operator delete(data_, size_);
    }
    data_ = nullptr;
    size_ = 0;
  }

  std::shared_ptr<FramePool> pool_;
  std::uint8_t* data_ = nullptr;
  std::size_t size_ = 0;
};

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
  FrameBytes frame_bytes(std::size_t size) { return FrameBytes(pool_, size); }

 private:
  std::shared_ptr<FramePool> pool_ = std::make_shared<FramePool>();
  std::mutex mutex_;
  std::optional<CapturedFrame> frame_;
  Notify ready_;
};

}  // namespace vimo::platform
