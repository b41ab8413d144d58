// A latest-value channel: one sender publishes a value, any number of receivers read the newest
// one and wait for changes.
//
//   auto [tx, rx] = make_watch<Settings>(initial);
//   tx.send(next);                          // from any thread; wakes every waiting receiver
//                                           // (hands `next` back when no receiver is left)
//   Settings now = rx.borrow();             // the newest value (a copy)
//   while (co_await rx.changed()) use(rx.borrow_and_update());
//
// Each receiver remembers the last version it has seen. A receiver starts having seen the value
// current when it was made, so the initial value never counts as a change; `changed` completes
// once a value sent after that point is there (several sends in between count as one change).
// `changed` gives false once the sender is gone and nothing unseen is left. Copies of a receiver
// keep their own seen version. Waits suspend the task and honour per-operation cancellation.
#pragma once

#include <cstddef>
#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "src/base/runtime.h"

namespace vimo {

namespace watch_detail {

template <typename T>
struct State {
  struct Waiter {
    std::uint64_t id;
    boost::asio::any_completion_handler<void(boost::system::error_code)> handler;
    boost::asio::any_io_executor executor;
  };

  explicit State(T initial) : value(std::move(initial)) {}

  mutable std::mutex mutex;
  T value;
  std::uint64_t version = 0;
  bool sender_gone = false;
  std::size_t receivers = 0;
  std::list<Waiter> waiters;
  std::uint64_t next_id = 1;

  static void complete(Waiter w, boost::system::error_code ec) {
    auto ex = w.executor;
    boost::asio::post(ex, [h = std::move(w.handler), ec]() mutable { std::move(h)(ec); });
  }

  // Wakes every waiter; called with the lock held, releases it.
  void wake_all(std::unique_lock<std::mutex>& lock) {
    std::list<Waiter> woken;
    woken.swap(waiters);
    lock.unlock();
    for (auto& w : woken) complete(std::move(w), {});
  }
};

}  // namespace watch_detail

template <typename T>
class WatchReceiver;

template <typename T>
class WatchSender {
 public:
  WatchSender() = default;
  explicit WatchSender(std::shared_ptr<watch_detail::State<T>> state) : state_(std::move(state)) {}
  WatchSender(WatchSender&& o) noexcept : state_(std::move(o.state_)) {}
  WatchSender& operator=(WatchSender&& o) noexcept {
    if (this != &o) {
      close();
      state_ = std::move(o.state_);
    }
    return *this;
  }
  ~WatchSender() { close(); }

  // Replaces the value and wakes every receiver waiting for a change: none. When no receiver is
  // left (or the sender was closed), the value is handed back and the current one stays.
  std::optional<T> send(T value) {
    if (!state_) return std::optional<T>(std::move(value));
    std::unique_lock lock(state_->mutex);
    if (state_->receivers == 0) return std::optional<T>(std::move(value));
    state_->value = std::move(value);
    ++state_->version;
    state_->wake_all(lock);
    return std::nullopt;
  }

  // The newest value (a copy).
  T borrow() const {
    std::lock_guard lock(state_->mutex);
    return state_->value;
  }

  // A new receiver, which has seen the current value.
  WatchReceiver<T> subscribe() const { return WatchReceiver<T>(state_); }

  // Ends the channel: waiting receivers wake, and `changed` gives false from then on.
  void close() {
    if (!state_) return;
    auto state = std::move(state_);
    std::unique_lock lock(state->mutex);
    state->sender_gone = true;
    state->wake_all(lock);
  }

 private:
  std::shared_ptr<watch_detail::State<T>> state_;
};

template <typename T>
class WatchReceiver {
 public:
  WatchReceiver() = default;
  explicit WatchReceiver(std::shared_ptr<watch_detail::State<T>> state) : state_(std::move(state)) {
    if (state_) {
      std::lock_guard lock(state_->mutex);
      seen_ = state_->version;
      ++state_->receivers;
    }
  }
  WatchReceiver(const WatchReceiver& o) : state_(o.state_), seen_(o.seen_) { attach(); }
  WatchReceiver(WatchReceiver&& o) noexcept : state_(std::move(o.state_)), seen_(o.seen_) {}
  WatchReceiver& operator=(const WatchReceiver& o) {
    if (this != &o) {
      detach();
      state_ = o.state_;
      seen_ = o.seen_;
      attach();
    }
    return *this;
  }
  WatchReceiver& operator=(WatchReceiver&& o) noexcept {
    if (this != &o) {
      detach();
      state_ = std::move(o.state_);
      seen_ = o.seen_;
    }
    return *this;
  }
  ~WatchReceiver() { detach(); }

  // The newest value, leaving it unseen.
  T borrow() const {
    std::lock_guard lock(state_->mutex);
    return state_->value;
  }
  // The newest value, marked seen.
  T borrow_and_update() {
    std::lock_guard lock(state_->mutex);
    seen_ = state_->version;
    return state_->value;
  }
  // Whether a value was sent since this receiver last marked one seen.
  bool has_changed() const {
    std::lock_guard lock(state_->mutex);
    return state_->version != seen_;
  }

  // Waits until a value newer than the seen one is there and marks it seen: true; false when the
  // sender is gone and no newer value is left.
  Task<bool> changed() {
    auto ex = co_await boost::asio::this_coro::executor;
    for (;;) {
      {
        std::lock_guard lock(state_->mutex);
        if (state_->version != seen_) {
          seen_ = state_->version;
          co_return true;
        }
        if (state_->sender_gone) co_return false;
      }
      auto token = boost::asio::bind_executor(ex, boost::asio::use_awaitable);
      co_await async_wait_change(token);
    }
  }

  // Completes once the version differs from the seen one or the sender is gone (without marking
  // anything seen); with operation_aborted when cancelled.
  template <typename Token = boost::asio::deferred_t>
  auto async_wait_change(Token&& token = {}) {
    return boost::asio::async_initiate<Token, void(boost::system::error_code)>(
        [](auto handler, std::shared_ptr<watch_detail::State<T>> state, std::uint64_t seen) {
          using Waiter = typename watch_detail::State<T>::Waiter;
          auto slot = boost::asio::get_associated_cancellation_slot(handler);
          auto ex = boost::asio::get_associated_executor(handler);
          std::unique_lock lock(state->mutex);
          const auto id = state->next_id++;
          Waiter w{id, std::move(handler), std::move(ex)};
          if (state->version != seen || state->sender_gone) {
            lock.unlock();
            watch_detail::State<T>::complete(std::move(w), {});
            return;
          }
          state->waiters.push_back(std::move(w));
          if (!slot.is_connected()) return;
          slot.assign([weak = std::weak_ptr(state), id](boost::asio::cancellation_type) {
            auto self = weak.lock();
            if (!self) return;
            std::unique_lock lock(self->mutex);
            for (auto it = self->waiters.begin(); it != self->waiters.end(); ++it) {
              if (it->id != id) continue;
              Waiter found = std::move(*it);
              self->waiters.erase(it);
              lock.unlock();
              watch_detail::State<T>::complete(std::move(found), boost::asio::error::operation_aborted);
              return;
            }
          });
        },
        token, state_, seen_);
  }

 private:
  // Counts this receiver as open, or no longer.
  void attach() {
    if (!state_) return;
    std::lock_guard lock(state_->mutex);
    ++state_->receivers;
  }
  void detach() {
    if (!state_) return;
    auto state = std::move(state_);
    std::lock_guard lock(state->mutex);
    --state->receivers;
  }

  std::shared_ptr<watch_detail::State<T>> state_;
  std::uint64_t seen_ = 0;
};

template <typename T>
std::pair<WatchSender<T>, WatchReceiver<T>> make_watch(T initial) {
  auto state = std::make_shared<watch_detail::State<T>>(std::move(initial));
  return {WatchSender<T>(state), WatchReceiver<T>(state)};
}

}  // namespace vimo
