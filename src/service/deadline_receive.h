// The wait of a task that, in a loop on one strand, takes the next item of a queue or gives up
// at a deadline: one timer for the task's whole life, armed only when the deadline comes earlier
// than the one it is armed for. An item that arrives therefore costs no timer of its own (none is
// made, armed or cancelled per item, so nothing is posted to another thread); a deadline that has
// moved later makes the timer end a wait early once, and the caller, which looks at its clocks
// after every wait, waits again.
//
//   DeadlineReceiver<Message> wait(strand);
//   while (...) {
//     auto next = co_await wait.receive(rx, deadline);  // an item, ReceiveTimedOut, QueueEnded
//   }
//
// Every call must come from the strand the receiver was made for. A cancellation of the waiting
// task ends the wait as the deadline does (nothing is taken); the task then sees it at its next
// wait.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <utility>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "src/base/async_queue.h"
#include "src/base/runtime.h"

namespace vimo {

template <typename T>
class DeadlineReceiver {
 public:
  using Clock = std::chrono::steady_clock;

  explicit DeadlineReceiver(boost::asio::any_io_executor strand) : state_(std::make_shared<State>(std::move(strand))) {}
  DeadlineReceiver(const DeadlineReceiver&) = delete;
  DeadlineReceiver& operator=(const DeadlineReceiver&) = delete;
  ~DeadlineReceiver() { state_->timer.cancel(); }

  // The next item, or ReceiveTimedOut once `deadline` has passed (also, at most once per moved
  // deadline, a little before it, and when the waiting task is cancelled), or QueueEnded once
  // every sender is gone and nothing is left.
  Task<ReceiveOrTimeout<T>> receive(QueueReceiver<T>& rx, Clock::time_point deadline) {
    if (auto item = rx.try_receive()) co_return std::move(*item);
    if (Clock::now() >= deadline) co_return ReceiveTimedOut{};
    arm(deadline);
    std::shared_ptr<State> state = state_;
    // The task's own cancellation reaches the receive through the same signal as the timer.
    boost::asio::cancellation_state cs = co_await boost::asio::this_coro::cancellation_state;
    boost::asio::cancellation_slot parent = cs.slot();
    if (parent.is_connected()) {
      parent.assign([state](boost::asio::cancellation_type type) {
        if (state->waiting) state->wake.emit(type);
      });
    }
    state->waiting = true;
    auto token =
        boost::asio::bind_cancellation_slot(state->wake.slot(), boost::asio::as_tuple(boost::asio::use_awaitable));
    auto [ec, item] = co_await rx.async_receive(token);
    state->waiting = false;
    if (parent.is_connected()) parent.clear();
    if (ec) co_return ReceiveTimedOut{};
    if (!item) co_return QueueEnded{};
    co_return std::move(*item);
  }

 private:
  struct State {
    explicit State(boost::asio::any_io_executor ex) : timer(std::move(ex)) {}
    boost::asio::steady_timer timer;
    boost::asio::cancellation_signal wake;
    std::optional<Clock::time_point> armed_at;
    std::uint64_t generation = 0;
    bool waiting = false;
  };

  // A timer armed for the same or an earlier time is left as it is: it ends the wait early at
  // worst.
  void arm(Clock::time_point deadline) {
    if (state_->armed_at && *state_->armed_at <= deadline) return;
    state_->armed_at = deadline;
    const std::uint64_t generation = ++state_->generation;
    state_->timer.expires_at(deadline);
    state_->timer.async_wait([weak = std::weak_ptr<State>(state_), generation](const boost::system::error_code&) {
      auto state = weak.lock();
      if (!state || state->generation != generation) return;  // re-armed since, or gone
      state->armed_at.reset();
      if (state->waiting) state->wake.emit(boost::asio::cancellation_type::terminal);
    });
  }

  std::shared_ptr<State> state_;
};

}  // namespace vimo
