// A one-permit notifier between threads and tasks.
//
//   Notify ready;
//   ready.notify_one();                        // from any thread
//   bool woke = co_await ready.wait_until(deadline);   // a task; false when the deadline passed
//   bool woke = ready.wait_blocking_until(deadline);   // a blocking-pool thread
//
// A notification wakes exactly one waiter (the longest waiting). When nobody waits it leaves one
// stored permit, which the next wait takes at once; further notifications do not add permits. A
// waiter that wakes must therefore re-check what it waits for: a permit may be older than the
// state it saw. The pattern "check the state, then wait" loses nothing, since a notification
// sent between the two is kept as the permit.
//
// Waits in tasks suspend the task, never a thread, and honour per-operation cancellation (a
// cancelled wait takes no permit). Safe from any thread.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <variant>

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>
#include <boost/system/error_code.hpp>

#include "src/base/runtime.h"

namespace vimo {

class Notify {
 public:
  Notify();
  ~Notify();
  Notify(const Notify&) = delete;
  Notify& operator=(const Notify&) = delete;

  // Wakes one waiter, or stores the permit when there is none.
  void notify_one();

  // Waits for a notification (or takes the stored permit). Completes with no error when
  // notified, with operation_aborted when cancelled. The handler must have an executor (wrap a
  // parallel group's token in bind_executor, as `deferred_on` does).
  template <typename Token = boost::asio::deferred_t>
  auto async_wait(Token&& token = {}) {
    return boost::asio::async_initiate<Token, void(boost::system::error_code)>(
        [](auto handler, std::shared_ptr<State> state) {
          auto slot = boost::asio::get_associated_cancellation_slot(handler);
          auto ex = boost::asio::get_associated_executor(handler);
          start_wait(state, AsyncWaiter{std::move(handler), std::move(ex)}, slot);
        },
        token, state_);
  }

  // Waits until notified (true) or until the deadline passes (false).
  Task<bool> wait_until(std::chrono::steady_clock::time_point deadline);
  Task<void> wait();

  // The same from a thread that may block (never a runtime worker thread).
  bool wait_blocking_until(std::chrono::steady_clock::time_point deadline);

 private:
  Task<std::optional<bool>> wait_until_on_strand(std::chrono::steady_clock::time_point deadline);

  struct AsyncWaiter {
    boost::asio::any_completion_handler<void(boost::system::error_code)> handler;
    boost::asio::any_io_executor executor;
  };
  struct BlockingWaiter {
    std::condition_variable* wake;
    bool* woken;
  };
  struct Waiter {
    std::uint64_t id;
    std::variant<AsyncWaiter, BlockingWaiter> how;
  };
  struct State {
    std::mutex mutex;
    bool permit = false;
    std::list<Waiter> waiters;
    std::uint64_t next_id = 1;
  };

  static void complete(AsyncWaiter waiter, boost::system::error_code ec);

  template <typename Slot>
  static void start_wait(const std::shared_ptr<State>& state, AsyncWaiter waiter, Slot& slot) {
    std::unique_lock lock(state->mutex);
    if (state->permit) {
      state->permit = false;
      lock.unlock();
      complete(std::move(waiter), {});
      return;
    }
    const auto id = state->next_id++;
    state->waiters.push_back(Waiter{id, std::move(waiter)});
    if (!slot.is_connected()) return;
    slot.assign([weak = std::weak_ptr<State>(state), id](boost::asio::cancellation_type) {
      auto self = weak.lock();
      if (!self) return;
      std::unique_lock lock(self->mutex);
      for (auto it = self->waiters.begin(); it != self->waiters.end(); ++it) {
        if (it->id != id) continue;
        AsyncWaiter w = std::move(std::get<AsyncWaiter>(it->how));
        self->waiters.erase(it);
        lock.unlock();
        complete(std::move(w), boost::asio::error::operation_aborted);
        return;
      }
    });
  }

  std::shared_ptr<State> state_;
};

}  // namespace vimo
