// The sockets network discovery may hold open at once, across all the jobs of a session: each
// probe takes a slot before it opens a socket and gives it back once the socket is closed, so a
// few large jobs never use up the process's descriptors and leave other commands without any.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>

#include "src/base/async_queue.h"
#include "src/base/runtime.h"

namespace vimo::inventory {

class SocketBudget {
 public:
  explicit SocketBudget(std::size_t slots);
  // A quarter of the process's descriptor limit, at least 16 and at most 1024.
  static std::shared_ptr<SocketBudget> for_open_file_limit();
  static std::size_t slots_for_limit(std::uint64_t open_file_limit);

  // One slot, given back when it goes.
  class Slot {
   public:
    Slot() = default;
    explicit Slot(SocketBudget* budget) : budget_(budget) {}
    Slot(Slot&& other) noexcept : budget_(other.budget_) { other.budget_ = nullptr; }
    Slot& operator=(Slot&& other) noexcept;
    Slot(const Slot&) = delete;
    Slot& operator=(const Slot&) = delete;
    ~Slot() { release(); }
    void release();

   private:
    SocketBudget* budget_ = nullptr;
  };

  // Waits for a free slot (cancellable: a cancelled wait takes none).
  Task<Slot> acquire();
  std::size_t slots() const { return slots_; }

 private:
  void give_back();

  std::size_t slots_;
  // A slot in use is a token in the queue: taking one waits while the queue is full.
  QueueSender<char> taken_;
  std::mutex receiver_mutex_;
  QueueReceiver<char> receiver_;
};

}  // namespace vimo::inventory
