// Asynchronous locks, guarded values, waits with a limit and task handles for the runtime's tasks.
#pragma once

#include <atomic>
#include <chrono>
#include <exception>
#include <memory>
#include <optional>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>

#include "src/base/async_queue.h"
#include "src/base/runtime.h"

namespace vimo {

// Suspends the calling task for the duration (cancellable).
Task<void> sleep_for(std::chrono::steady_clock::duration d);

// A lock whose waiters suspend their task rather than block a thread. FIFO.
class AsyncMutex {
 public:
  AsyncMutex();
  class Guard {
   public:
    Guard() = default;
    explicit Guard(AsyncMutex* m) : mutex_(m) {}
    Guard(Guard&& o) noexcept : mutex_(std::exchange(o.mutex_, nullptr)) {}
    Guard& operator=(Guard&& o) noexcept {
      if (this != &o) {
        unlock();
        mutex_ = std::exchange(o.mutex_, nullptr);
      }
      return *this;
    }
    ~Guard() { unlock(); }
    void unlock() {
      if (mutex_ != nullptr) std::exchange(mutex_, nullptr)->release();
    }

   private:
    AsyncMutex* mutex_ = nullptr;
  };
  Task<Guard> lock();

 private:
  void release();
  QueueSender<int> tx_;
  QueueReceiver<int> rx_;
};

// A value behind its own asynchronous lock.
template <typename T>
class Locked {
 public:
  class Access {
   public:
    Access(AsyncMutex::Guard g, T* v) : guard_(std::move(g)), value_(v) {}
    T& operator*() { return *value_; }
    T* operator->() { return value_; }

   private:
    AsyncMutex::Guard guard_;
    T* value_;
  };
  Task<Access> lock() {
    auto g = co_await mutex_.lock();
    co_return Access(std::move(g), &value_);
  }

 private:
  AsyncMutex mutex_;
  T value_{};
};

// Empties the guarded value under its lock and gives what it held.
template <typename T>
Task<T> take_all(Locked<T>& locked) {
  auto access = co_await locked.lock();
  T taken = std::move(*access);
  *access = T{};
  co_return taken;
}

// Sends on a queue, waiting at most `limit` for room. True when queued; the item is dropped
// when the limit passes or the queue is closed.
template <typename T>
Task<bool> send_within(QueueSender<T>& tx, T item, std::chrono::steady_clock::duration limit) {
  Task<SendOrTimeout<T>> send = send_until(tx, std::move(item), std::chrono::steady_clock::now() + limit);
  const SendOrTimeout<T> sent = co_await std::move(send);
  co_return sent.ended && !sent.refused;
}

// A handle on a task spawned on its own strand: it can be waited for, with or without a limit,
// and aborted (terminal cancellation of what the task awaits). Dropping the handle leaves the
// task running.
class TaskHandle {
 public:
  TaskHandle() = default;
  static TaskHandle spawn(const boost::asio::any_io_executor& ex, Task<void> body);
  // Spawns on the given strand (shared with other tasks that must not run at the same time).
  static TaskHandle spawn_on(boost::asio::strand<boost::asio::any_io_executor> strand, Task<void> body);

  bool valid() const { return state_ != nullptr; }
  bool finished() const;
  // Requests terminal cancellation; returns at once.
  void abort();
  // Waits until the task has ended.
  Task<void> wait();
  // Waits at most `limit`; true when the task has ended.
  Task<bool> wait_for(std::chrono::steady_clock::duration limit);

 private:
  struct State {
    explicit State(boost::asio::strand<boost::asio::any_io_executor> s) : strand(std::move(s)) {}
    boost::asio::strand<boost::asio::any_io_executor> strand;
    boost::asio::cancellation_signal signal;
    QueueReceiver<int> done;
    std::atomic<bool> ended{false};
  };
  std::shared_ptr<State> state_;
};

}  // namespace vimo
