// A bounded first-in, first-out queue between tasks of the asynchronous runtime, with any number
// of cloneable senders and one receiver.
//
//   auto [tx, rx] = make_queue<Message>(64);
//   co_await tx.send(std::move(m));          // waits while full; gives the message back when closed
//   std::optional<Message> m = co_await rx.receive();  // none once every sender is gone and
//                                                       // the queued messages are taken
//
//   auto next = co_await receive_until(rx, deadline);  // an item, the deadline, or the end
//
// Inside a parallel group an operation takes `deferred_on(executor)` instead of `deferred`, and the
// group runs through `on_own_strand` (`receive_until` does both for the common receive-or-timer
// wait).
//
// Waits suspend the task, never a thread, and honour per-operation cancellation (a cancelled send
// gives its message back to its own completion, with `operation_aborted`; a cancelled receive
// takes nothing). The queue closes for its senders when the receiver is released, and for the
// receiver when the last sender is released. Safe for senders on any thread.
//
// A queue of an item type that many files use is instantiated once: the item's header declares
// `VIMO_EXTERN_QUEUE(Item)` and one .cpp file `VIMO_INSTANTIATE_QUEUE(Item)`. The files that send
// and receive then call the instantiated members instead of compiling them again.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <system_error>
#include <type_traits>
#include <utility>
#include <variant>

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/cancellation_type.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "src/base/run_on.h"
#include "src/base/runtime.h"

namespace vimo {

namespace queue_detail {

// A waiting operation's handler with the executor it completes on.
template <typename T>
struct Handler {
  boost::asio::any_completion_handler<void(boost::system::error_code, std::optional<T>)> handler;
  boost::asio::any_io_executor executor;
};

// Whether the handler says where it completes. The queue has no executor of its own, so a
// handler that does not (an operation of a parallel group, for one) must be given the waiting
// task's executor with `bind_executor`: completing it anywhere else would run it on a thread that
// outlives the runtime, racing with the task it belongs to.
template <typename H>
inline constexpr bool has_associated_executor = !requires {
  typename boost::asio::associated_executor<std::decay_t<H>>::asio_associated_executor_is_unspecialised;
};

template <typename T, typename H>
Handler<T> erase_handler(H&& h) {
  static_assert(has_associated_executor<H>,
                "queue operations need a handler with an executor: wrap the token in bind_executor");
  boost::asio::any_io_executor ex = boost::asio::get_associated_executor(h);
  return Handler<T>{std::forward<H>(h), std::move(ex)};
}

template <typename T>
void complete(Handler<T> handler, boost::system::error_code ec, std::optional<T> value) {
  auto ex = handler.executor;
  boost::asio::post(
      ex, [h = std::move(handler.handler), ec, v = std::move(value)]() mutable { std::move(h)(ec, std::move(v)); });
}

template <typename T>
struct State : std::enable_shared_from_this<State<T>> {
  struct SendWaiter {
    std::uint64_t id;
    T item;
    Handler<T> handler;
  };
  struct ReceiveWaiter {
    std::uint64_t id;
    Handler<T> handler;
  };

  explicit State(std::size_t cap) : capacity(cap == 0 ? 1 : cap) {}

  std::mutex mutex;
  const std::size_t capacity;
  std::deque<T> items;
  std::list<SendWaiter> send_waiters;
  std::optional<ReceiveWaiter> receive_waiter;
  std::size_t senders = 0;
  bool receiver_gone = false;
  std::uint64_t next_id = 1;

  // Moves the first waiting sender's item into the queue, when there is room.
  void admit_waiting_sender(std::unique_lock<std::mutex>& lock, std::optional<Handler<T>>& done);

  template <typename Slot>
  void install_send_canceller(Slot& slot, std::uint64_t id) {
    if (!slot.is_connected()) return;
    slot.assign([weak = this->weak_from_this(), id](boost::asio::cancellation_type) {
      auto self = weak.lock();
      if (!self) return;
      std::unique_lock lock(self->mutex);
      for (auto it = self->send_waiters.begin(); it != self->send_waiters.end(); ++it) {
        if (it->id == id) {
          Handler<T> h = std::move(it->handler);
          std::optional<T> item(std::move(it->item));
          self->send_waiters.erase(it);
          lock.unlock();
          complete<T>(std::move(h), boost::asio::error::operation_aborted, std::move(item));
          return;
        }
      }
    });
  }

  template <typename Slot>
  void install_receive_canceller(Slot& slot, std::uint64_t id) {
    if (!slot.is_connected()) return;
    slot.assign([weak = this->weak_from_this(), id](boost::asio::cancellation_type) {
      auto self = weak.lock();
      if (!self) return;
      std::unique_lock lock(self->mutex);
      if (self->receive_waiter && self->receive_waiter->id == id) {
        Handler<T> h = std::move(self->receive_waiter->handler);
        self->receive_waiter.reset();
        lock.unlock();
        complete<T>(std::move(h), boost::asio::error::operation_aborted, std::nullopt);
      }
    });
  }

  // Completes with no value (on success) when the item was queued, with the item when refused.
  template <typename Slot>
  void start_send(Handler<T> handler, Slot slot, T item) {
    std::unique_lock lock(mutex);
    if (receiver_gone) {
      lock.unlock();
      complete<T>(std::move(handler), {}, std::move(item));
      return;
    }
    if (items.size() < capacity && send_waiters.empty()) {
      items.push_back(std::move(item));
      std::optional<Handler<T>> receiver;
      if (receive_waiter) {
        receiver = std::move(receive_waiter->handler);
        receive_waiter.reset();
      }
      std::optional<T> value;
      if (receiver) {
        value = std::move(items.front());
        items.pop_front();
      }
      lock.unlock();
      if (receiver) complete<T>(std::move(*receiver), {}, std::move(value));
      complete<T>(std::move(handler), {}, std::nullopt);
      return;
    }
    const auto id = next_id++;
    send_waiters.push_back(SendWaiter{id, std::move(item), std::move(handler)});
    install_send_canceller(slot, id);
  }

  template <typename Slot>
  void start_receive(Handler<T> handler, Slot slot) {
    std::unique_lock lock(mutex);
    if (!items.empty()) {
      std::optional<T> value(std::move(items.front()));
      items.pop_front();
      std::optional<Handler<T>> sender;
      admit_waiting_sender(lock, sender);
      lock.unlock();
      if (sender) complete<T>(std::move(*sender), {}, std::nullopt);
      complete<T>(std::move(handler), {}, std::move(value));
      return;
    }
    if (senders == 0) {
      lock.unlock();
      complete<T>(std::move(handler), {}, std::nullopt);
      return;
    }
    const auto id = next_id++;
    receive_waiter = ReceiveWaiter{id, std::move(handler)};
    install_receive_canceller(slot, id);
  }

  void release_sender();
  void release_receiver();
};

// The members that need no handler type are defined outside the class, so that a queue of a
// common item type can be instantiated once for the whole program (`extern template`).
template <typename T>
void State<T>::admit_waiting_sender(std::unique_lock<std::mutex>& lock, std::optional<Handler<T>>& done) {
  if (!send_waiters.empty() && items.size() < capacity) {
    auto& w = send_waiters.front();
    items.push_back(std::move(w.item));
    done = std::move(w.handler);
    send_waiters.pop_front();
  }
}

template <typename T>
void State<T>::release_sender() {
  std::unique_lock lock(mutex);
  if (--senders != 0) return;
  if (items.empty() && receive_waiter) {
    Handler<T> h = std::move(receive_waiter->handler);
    receive_waiter.reset();
    lock.unlock();
    complete<T>(std::move(h), {}, std::nullopt);
  }
}

template <typename T>
void State<T>::release_receiver() {
  std::unique_lock lock(mutex);
  receiver_gone = true;
  items.clear();
  auto waiters = std::move(send_waiters);
  send_waiters.clear();
  lock.unlock();
  for (auto& w : waiters) complete<T>(std::move(w.handler), {}, std::move(w.item));
}

}  // namespace queue_detail

// The outcome of a send: the message comes back when the queue was closed.
template <typename T>
struct [[nodiscard]] SendResult {
  std::optional<T> refused;
  bool ok() const { return !refused.has_value(); }
  explicit operator bool() const { return ok(); }
};

template <typename T>
class QueueSender {
 public:
  QueueSender() = default;
  explicit QueueSender(std::shared_ptr<queue_detail::State<T>> state) : state_(std::move(state)) {
    if (state_) {
      std::lock_guard lock(state_->mutex);
      ++state_->senders;
    }
  }
  QueueSender(const QueueSender& other) : QueueSender(other.state_) {}
  QueueSender(QueueSender&& other) noexcept : state_(std::move(other.state_)) {}
  QueueSender& operator=(QueueSender other) noexcept {
    std::swap(state_, other.state_);
    return *this;
  }
  ~QueueSender() { reset(); }

  // Releases this sending end (the queue closes for the receiver with the last one).
  void reset() {
    if (state_) {
      state_->release_sender();
      state_.reset();
    }
  }
  bool valid() const { return state_ != nullptr; }

  // Queues the item, waiting while the queue is full. Completes with no value once queued, or
  // with the item when the receiver is gone. Cancellation drops the item.
  template <typename Token = boost::asio::deferred_t>
  auto async_send(T item, Token&& token = {}) {
    return boost::asio::async_initiate<Token, void(boost::system::error_code, std::optional<T>)>(
        [](auto handler, std::shared_ptr<queue_detail::State<T>> state, T item) {
          auto slot = boost::asio::get_associated_cancellation_slot(handler);
          auto erased = queue_detail::erase_handler<T>(std::move(handler));
          if (!state) {
            queue_detail::complete<T>(std::move(erased), {}, std::move(item));
            return;
          }
          state->start_send(std::move(erased), slot, std::move(item));
        },
        token, state_, std::move(item));
  }

  // Coroutine form of async_send.
  Task<SendResult<T>> send(T item);

  // Queues without waiting; gives the item back when the queue is full or closed.
  SendResult<T> try_send(T item);

  // Whether the receiver is still there.
  bool is_open() const;

 private:
  std::shared_ptr<queue_detail::State<T>> state_;
};

template <typename T>
Task<SendResult<T>> QueueSender<T>::send(T item) {
  auto refused = co_await async_send(std::move(item), boost::asio::use_awaitable);
  co_return SendResult<T>{std::move(refused)};
}

template <typename T>
SendResult<T> QueueSender<T>::try_send(T item) {
  if (!state_) return {std::move(item)};
  std::unique_lock lock(state_->mutex);
  if (state_->receiver_gone || state_->items.size() >= state_->capacity || !state_->send_waiters.empty()) {
    return {std::move(item)};
  }
  state_->items.push_back(std::move(item));
  if (state_->receive_waiter) {
    auto h = std::move(state_->receive_waiter->handler);
    state_->receive_waiter.reset();
    std::optional<T> value(std::move(state_->items.front()));
    state_->items.pop_front();
    lock.unlock();
    queue_detail::complete<T>(std::move(h), {}, std::move(value));
  }
  return {};
}

template <typename T>
bool QueueSender<T>::is_open() const {
  if (!state_) return false;
  std::lock_guard lock(state_->mutex);
  return !state_->receiver_gone;
}

template <typename T>
class QueueReceiver {
 public:
  QueueReceiver() = default;
  explicit QueueReceiver(std::shared_ptr<queue_detail::State<T>> state) : state_(std::move(state)) {}
  QueueReceiver(QueueReceiver&& other) noexcept : state_(std::move(other.state_)) {}
  QueueReceiver& operator=(QueueReceiver&& other) noexcept {
    if (this != &other) {
      reset();
      state_ = std::move(other.state_);
    }
    return *this;
  }
  QueueReceiver(const QueueReceiver&) = delete;
  QueueReceiver& operator=(const QueueReceiver&) = delete;
  ~QueueReceiver() { reset(); }

  // Releases the receiving end: queued items are dropped and every sender is refused.
  void reset() {
    if (state_) {
      state_->release_receiver();
      state_.reset();
    }
  }
  bool valid() const { return state_ != nullptr; }

  // Takes the next item, waiting while the queue is empty; none once every sender is gone.
  template <typename Token = boost::asio::deferred_t>
  auto async_receive(Token&& token = {}) {
    return boost::asio::async_initiate<Token, void(boost::system::error_code, std::optional<T>)>(
        [](auto handler, std::shared_ptr<queue_detail::State<T>> state) {
          auto slot = boost::asio::get_associated_cancellation_slot(handler);
          auto erased = queue_detail::erase_handler<T>(std::move(handler));
          if (!state) {
            queue_detail::complete<T>(std::move(erased), {}, std::nullopt);
            return;
          }
          state->start_receive(std::move(erased), slot);
        },
        token, state_);
  }

  Task<std::optional<T>> receive();

  // Takes the next item when one is queued.
  std::optional<T> try_receive();

  std::size_t size() const;

 private:
  std::shared_ptr<queue_detail::State<T>> state_;
};

template <typename T>
Task<std::optional<T>> QueueReceiver<T>::receive() {
  co_return co_await async_receive(boost::asio::use_awaitable);
}

template <typename T>
std::optional<T> QueueReceiver<T>::try_receive() {
  if (!state_) return std::nullopt;
  std::unique_lock lock(state_->mutex);
  if (state_->items.empty()) return std::nullopt;
  std::optional<T> value(std::move(state_->items.front()));
  state_->items.pop_front();
  std::optional<queue_detail::Handler<T>> sender;
  state_->admit_waiting_sender(lock, sender);
  lock.unlock();
  if (sender) queue_detail::complete<T>(std::move(*sender), {}, std::nullopt);
  return value;
}

template <typename T>
std::size_t QueueReceiver<T>::size() const {
  if (!state_) return 0;
  std::lock_guard lock(state_->mutex);
  return state_->items.size();
}

// The token for a queue operation that is one of a parallel group's: deferred, and completing on
// the waiting task's executor.
//   auto ex = co_await boost::asio::this_coro::executor;
//   make_parallel_group(rx.async_receive(deferred_on(ex)), timer.async_wait(deferred)) ...
inline auto deferred_on(const boost::asio::any_io_executor& ex) {
  return boost::asio::bind_executor(ex, boost::asio::deferred);
}

template <typename T>
std::pair<QueueSender<T>, QueueReceiver<T>> make_queue(std::size_t capacity) {
  auto state = std::make_shared<queue_detail::State<T>>(capacity);
  return {QueueSender<T>(state), QueueReceiver<T>(state)};
}

// What `receive_until` ends with: the next item, the deadline passing first (nothing was
// taken), or the end of the queue (every sender is gone and nothing is left in it).
struct ReceiveTimedOut {};
struct QueueEnded {};
template <typename T>
using ReceiveOrTimeout = std::variant<T, ReceiveTimedOut, QueueEnded>;

// What `send_until` ends with: `ended` when the send finished before the deadline (the item is
// queued, or the queue was closed and `refused` holds it); otherwise the deadline came first and
// `refused` gives the item back.
template <typename T>
struct SendOrTimeout {
  bool ended = false;
  std::optional<T> refused;
};

// Runs `body` on a strand of its own and gives its value. A wait that races two operations in a
// parallel group goes through this: the group's completions, and the cancellation the winner sends
// the loser, then never run at the same time on two threads of the runtime. `body` is made for the
// strand (it reads its executor when it starts) and gives no value only when it did not finish.
template <typename T>
Task<T> on_own_strand(Task<std::optional<T>> body) {
  auto ex = co_await boost::asio::this_coro::executor;
  std::optional<T> result = co_await run_on(boost::asio::make_strand(ex), std::move(body));
  co_return std::move(*result);
}

namespace queue_detail {

template <typename T>
Task<std::optional<ReceiveOrTimeout<T>>> receive_until_on_strand(QueueReceiver<T>& rx,
                                                                 std::chrono::steady_clock::time_point deadline) {
  // A cancelled wait ends as the group ends it (the receive gives way), never by an exception.
  co_await boost::asio::this_coro::throw_if_cancelled(false);
  auto strand = co_await boost::asio::this_coro::executor;
  boost::asio::steady_timer timer(strand, deadline);
  auto [order, receive_ec, received, timer_ec] =
      co_await boost::asio::experimental::make_parallel_group(rx.async_receive(deferred_on(strand)),
                                                              timer.async_wait(deferred_on(strand)))
          .async_wait(boost::asio::experimental::wait_for_one(), boost::asio::use_awaitable);
  (void)order;
  (void)timer_ec;
  if (receive_ec) co_return ReceiveOrTimeout<T>(ReceiveTimedOut{});  // the receive gave way to the timer
  if (!received) co_return ReceiveOrTimeout<T>(QueueEnded{});
  co_return ReceiveOrTimeout<T>(std::move(*received));
}

template <typename T>
Task<std::optional<SendOrTimeout<T>>> send_until_on_strand(QueueSender<T>& tx, T item,
                                                           std::chrono::steady_clock::time_point deadline) {
  co_await boost::asio::this_coro::throw_if_cancelled(false);
  auto strand = co_await boost::asio::this_coro::executor;
  boost::asio::steady_timer timer(strand, deadline);
  auto [order, send_ec, refused, timer_ec] =
      co_await boost::asio::experimental::make_parallel_group(tx.async_send(std::move(item), deferred_on(strand)),
                                                              timer.async_wait(deferred_on(strand)))
          .async_wait(boost::asio::experimental::wait_for_one(), boost::asio::use_awaitable);
  (void)order;
  (void)timer_ec;
  if (send_ec) co_return SendOrTimeout<T>{false, std::move(refused)};  // the send gave way to the timer
  co_return SendOrTimeout<T>{true, std::move(refused)};
}

}  // namespace queue_detail

// Sends, waiting for room until the deadline.
template <typename T>
Task<SendOrTimeout<T>> send_until(QueueSender<T>& tx, T item, std::chrono::steady_clock::time_point deadline) {
  Task<std::optional<SendOrTimeout<T>>> wait = queue_detail::send_until_on_strand(tx, std::move(item), deadline);
  co_return co_await on_own_strand<SendOrTimeout<T>>(std::move(wait));
}

// Waits for the next item until the deadline. An item that arrives as the deadline passes is
// still given, never lost.
template <typename T>
Task<ReceiveOrTimeout<T>> receive_until(QueueReceiver<T>& rx, std::chrono::steady_clock::time_point deadline) {
  Task<std::optional<ReceiveOrTimeout<T>>> wait = queue_detail::receive_until_on_strand(rx, deadline);
  co_return co_await on_own_strand<ReceiveOrTimeout<T>>(std::move(wait));
}

}  // namespace vimo

// The members of a queue of `Item` that waiting on it needs, declared as instantiated elsewhere
// (in a header, after `Item` is complete) or instantiated (in the one .cpp file that does it).
#define VIMO_QUEUE_INSTANTIATIONS_(prefix, Item)                                                                       \
  prefix template struct vimo::queue_detail::State<Item>;                                                              \
  prefix template class vimo::QueueSender<Item>;                                                                       \
  prefix template class vimo::QueueReceiver<Item>;                                                                     \
  prefix template vimo::Task<vimo::SendOrTimeout<Item>> vimo::send_until<Item>(vimo::QueueSender<Item>&, Item,         \
                                                                               std::chrono::steady_clock::time_point); \
  prefix template vimo::Task<vimo::ReceiveOrTimeout<Item>> vimo::receive_until<Item>(                                  \
      vimo::QueueReceiver<Item>&, std::chrono::steady_clock::time_point)
#define VIMO_EXTERN_QUEUE(Item) VIMO_QUEUE_INSTANTIATIONS_(extern, Item)
#define VIMO_INSTANTIATE_QUEUE(Item) VIMO_QUEUE_INSTANTIATIONS_(, Item)
