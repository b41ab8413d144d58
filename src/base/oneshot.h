// A channel that carries one value, from a sender on any thread to one receiver.
//
//   auto [tx, rx] = make_oneshot<Result<Content>>();
//   SharedOneshotSender<Result<Content>> shared(std::move(tx));   // copies share the one sender
//   framework_call([shared](Content c) { shared.send(std::move(c)); });  // only the first call delivers
//   auto got = rx.receive_blocking_until(deadline);   // a thread that may block
//   auto got = co_await rx.receive_until(deadline);   // a task
//
// Both receive forms end with the value, `ReceiveTimedOut` when the deadline passed first, or
// `QueueEnded` when the sender was released without sending. A send to a receiver that is gone
// is dropped (send returns false). Task waits honour per-operation cancellation; a value that
// arrives as the wait gives way to its deadline is still given.
#pragma once

#include <chrono>
#include <condition_variable>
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
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "src/base/async_queue.h"
#include "src/base/runtime.h"

namespace vimo {

namespace oneshot_detail {

template <typename T>
struct State {
  using Signature = void(boost::system::error_code, std::optional<T>);
  struct Waiter {
    boost::asio::any_completion_handler<Signature> handler;
    boost::asio::any_io_executor executor;
  };

  std::mutex mutex;
  std::condition_variable arrived;
  std::optional<T> value;
  bool sender_gone = false;
  bool receiver_gone = false;
  std::optional<Waiter> waiter;
  std::uint64_t waiter_id = 0;

  static void complete(Waiter w, boost::system::error_code ec, std::optional<T> v) {
    auto ex = w.executor;
    boost::asio::post(ex,
                      [h = std::move(w.handler), ec, v = std::move(v)]() mutable { std::move(h)(ec, std::move(v)); });
  }

  // Hands the value (or the end) to a suspended waiter; called with the lock held, releases it.
  void wake(std::unique_lock<std::mutex>& lock) {
    arrived.notify_all();
    if (!waiter) return;
    Waiter w = std::move(*waiter);
    waiter.reset();
    std::optional<T> v = std::move(value);
    value.reset();
    lock.unlock();
    complete(std::move(w), {}, std::move(v));
  }
};

}  // namespace oneshot_detail

template <typename T>
class OneshotSender {
 public:
  OneshotSender() = default;
  explicit OneshotSender(std::shared_ptr<oneshot_detail::State<T>> state) : state_(std::move(state)) {}
  OneshotSender(OneshotSender&& o) noexcept : state_(std::move(o.state_)) {}
  OneshotSender& operator=(OneshotSender&& o) noexcept {
    if (this != &o) {
      close();
      state_ = std::move(o.state_);
    }
    return *this;
  }
  ~OneshotSender() { close(); }

  // Delivers the value; false when the receiver is gone (the value is dropped) or this sender
  // was already used.
  bool send(T value) {
    if (!state_) return false;
    auto state = std::move(state_);
    std::unique_lock lock(state->mutex);
    state->sender_gone = true;
    if (state->receiver_gone) return false;
    state->value.emplace(std::move(value));
    state->wake(lock);
    return true;
  }

  bool valid() const { return state_ != nullptr; }

 private:
  void close() {
    if (!state_) return;
    auto state = std::move(state_);
    std::unique_lock lock(state->mutex);
    state->sender_gone = true;
    state->wake(lock);
  }

  std::shared_ptr<oneshot_detail::State<T>> state_;
};

// A sender behind a mutex, shared by its copies: the first `send` of any copy takes the sender
// out and delivers; later sends are dropped. Made for completion callbacks that a framework may
// copy, call more than once, or release without calling (the receiver then sees the end).
template <typename T>
class SharedOneshotSender {
 public:
  explicit SharedOneshotSender(OneshotSender<T> sender) : shared_(std::make_shared<Shared>(std::move(sender))) {}

  // True when this call delivered the value.
  bool send(T value) const {
    OneshotSender<T> taken;
    {
      std::lock_guard lock(shared_->mutex);
      taken = std::move(shared_->sender);
    }
    return taken.send(std::move(value));
  }

 private:
  struct Shared {
    explicit Shared(OneshotSender<T> s) : sender(std::move(s)) {}
    std::mutex mutex;
    OneshotSender<T> sender;
  };
  std::shared_ptr<Shared> shared_;
};

template <typename T>
class OneshotReceiver {
 public:
  OneshotReceiver() = default;
  explicit OneshotReceiver(std::shared_ptr<oneshot_detail::State<T>> state) : state_(std::move(state)) {}
  OneshotReceiver(OneshotReceiver&& o) noexcept : state_(std::move(o.state_)) {}
  OneshotReceiver& operator=(OneshotReceiver&& o) noexcept {
    if (this != &o) {
      close();
      state_ = std::move(o.state_);
    }
    return *this;
  }
  OneshotReceiver(const OneshotReceiver&) = delete;
  OneshotReceiver& operator=(const OneshotReceiver&) = delete;
  ~OneshotReceiver() { close(); }

  // The value when it has arrived; none otherwise (also once it was taken).
  std::optional<T> try_receive() {
    if (!state_) return std::nullopt;
    std::lock_guard lock(state_->mutex);
    std::optional<T> v = std::move(state_->value);
    state_->value.reset();
    return v;
  }

  // Blocks the calling thread until the value, the sender's end or the deadline.
  ReceiveOrTimeout<T> receive_blocking_until(std::chrono::steady_clock::time_point deadline) {
    if (!state_) return QueueEnded{};
    std::unique_lock lock(state_->mutex);
    state_->arrived.wait_until(lock, deadline, [&] { return state_->value.has_value() || state_->sender_gone; });
    if (state_->value) {
      T v = std::move(*state_->value);
      state_->value.reset();
      return v;
    }
    if (state_->sender_gone) return QueueEnded{};
    return ReceiveTimedOut{};
  }

  // Waits for the value; completes with none when the sender is released without sending, with
  // operation_aborted when cancelled (the value, should it come later, stays for another wait).
  template <typename Token = boost::asio::deferred_t>
  auto async_receive(Token&& token = {}) {
    using Signature = typename oneshot_detail::State<T>::Signature;
    return boost::asio::async_initiate<Token, Signature>(
        [](auto handler, std::shared_ptr<oneshot_detail::State<T>> state) {
          using Waiter = typename oneshot_detail::State<T>::Waiter;
          auto slot = boost::asio::get_associated_cancellation_slot(handler);
          auto ex = boost::asio::get_associated_executor(handler);
          Waiter w{std::move(handler), std::move(ex)};
          if (!state) {
            oneshot_detail::State<T>::complete(std::move(w), {}, std::nullopt);
            return;
          }
          std::unique_lock lock(state->mutex);
          if (state->value || state->sender_gone) {
            std::optional<T> v = std::move(state->value);
            state->value.reset();
            lock.unlock();
            oneshot_detail::State<T>::complete(std::move(w), {}, std::move(v));
            return;
          }
          const auto id = ++state->waiter_id;
          state->waiter.emplace(std::move(w));
          if (!slot.is_connected()) return;
          slot.assign([weak = std::weak_ptr(state), id](boost::asio::cancellation_type) {
            auto self = weak.lock();
            if (!self) return;
            std::unique_lock lock(self->mutex);
            if (!self->waiter || self->waiter_id != id) return;
            auto waiter = std::move(*self->waiter);
            self->waiter.reset();
            lock.unlock();
            oneshot_detail::State<T>::complete(std::move(waiter), boost::asio::error::operation_aborted, std::nullopt);
          });
        },
        token, state_);
  }

  // Waits in a task until the value, the sender's end or the deadline.
  Task<ReceiveOrTimeout<T>> receive_until(std::chrono::steady_clock::time_point deadline) {
    Task<std::optional<ReceiveOrTimeout<T>>> wait = receive_until_on_strand(deadline);
    co_return co_await on_own_strand<ReceiveOrTimeout<T>>(std::move(wait));
  }

 private:
  Task<std::optional<ReceiveOrTimeout<T>>> receive_until_on_strand(std::chrono::steady_clock::time_point deadline) {
    co_await boost::asio::this_coro::throw_if_cancelled(false);
    auto strand = co_await boost::asio::this_coro::executor;
    boost::asio::steady_timer timer(strand, deadline);
    auto [order, receive_ec, received, timer_ec] =
        co_await boost::asio::experimental::make_parallel_group(async_receive(deferred_on(strand)),
                                                                timer.async_wait(deferred_on(strand)))
            .async_wait(boost::asio::experimental::wait_for_one(), boost::asio::use_awaitable);
    (void)order;
    (void)timer_ec;
    if (receive_ec) co_return ReceiveOrTimeout<T>(ReceiveTimedOut{});
    if (!received) co_return ReceiveOrTimeout<T>(QueueEnded{});
    co_return ReceiveOrTimeout<T>(std::move(*received));
  }

  void close() {
    if (!state_) return;
    auto state = std::move(state_);
    std::optional<T> dropped;
    std::lock_guard lock(state->mutex);
    state->receiver_gone = true;
    dropped = std::move(state->value);
    state->value.reset();
  }

  std::shared_ptr<oneshot_detail::State<T>> state_;
};

template <typename T>
std::pair<OneshotSender<T>, OneshotReceiver<T>> make_oneshot() {
  auto state = std::make_shared<oneshot_detail::State<T>>();
  return {OneshotSender<T>(state), OneshotReceiver<T>(state)};
}

}  // namespace vimo
