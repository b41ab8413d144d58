#include "src/base/notify.h"

#include <utility>

#include <boost/asio/bind_executor.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "src/base/async_queue.h"

namespace vimo {

Notify::Notify() : state_(std::make_shared<State>()) {}

Notify::~Notify() {
  // Waiters still suspended give up rather than wait for a notifier that is gone.
  std::list<Waiter> left;
  {
    std::lock_guard lock(state_->mutex);
    left.swap(state_->waiters);
  }
  for (auto& w : left) {
    if (auto* a = std::get_if<AsyncWaiter>(&w.how)) complete(std::move(*a), boost::asio::error::operation_aborted);
  }
}

void Notify::complete(AsyncWaiter waiter, boost::system::error_code ec) {
  auto ex = waiter.executor;
  boost::asio::post(ex, [h = std::move(waiter.handler), ec]() mutable { std::move(h)(ec); });
}

void Notify::notify_one() {
  std::unique_lock lock(state_->mutex);
  if (state_->waiters.empty()) {
    state_->permit = true;
    return;
  }
  Waiter first = std::move(state_->waiters.front());
  state_->waiters.pop_front();
  if (auto* blocking = std::get_if<BlockingWaiter>(&first.how)) {
    // Set under the lock: the waiter reads it under the same lock once it wakes or times out.
    *blocking->woken = true;
    blocking->wake->notify_one();
    return;
  }
  lock.unlock();
  complete(std::move(std::get<AsyncWaiter>(first.how)), {});
}

Task<std::optional<bool>> Notify::wait_until_on_strand(std::chrono::steady_clock::time_point deadline) {
  co_await boost::asio::this_coro::throw_if_cancelled(false);
  auto strand = co_await boost::asio::this_coro::executor;
  boost::asio::steady_timer timer(strand, deadline);
  auto [order, wait_ec, timer_ec] =
      co_await boost::asio::experimental::make_parallel_group(async_wait(deferred_on(strand)),
                                                              timer.async_wait(deferred_on(strand)))
          .async_wait(boost::asio::experimental::wait_for_one(), boost::asio::use_awaitable);
  (void)order;
  (void)timer_ec;
  // A notification that arrived as the timer fired still counts: its permit was taken.
  co_return !wait_ec;
}

Task<bool> Notify::wait_until(std::chrono::steady_clock::time_point deadline) {
  Task<std::optional<bool>> wait = wait_until_on_strand(deadline);
  co_return co_await on_own_strand<bool>(std::move(wait));
}

Task<void> Notify::wait() {
  auto ex = co_await boost::asio::this_coro::executor;
  auto token = boost::asio::bind_executor(ex, boost::asio::use_awaitable);
  co_await async_wait(token);
}

bool Notify::wait_blocking_until(std::chrono::steady_clock::time_point deadline) {
  std::condition_variable wake;
  bool woken = false;
  std::unique_lock lock(state_->mutex);
  if (state_->permit) {
    state_->permit = false;
    return true;
  }
  const auto id = state_->next_id++;
  state_->waiters.push_back(Waiter{id, BlockingWaiter{&wake, &woken}});
  wake.wait_until(lock, deadline, [&] { return woken; });
  if (woken) return true;
  for (auto it = state_->waiters.begin(); it != state_->waiters.end(); ++it) {
    if (it->id == id) {
      state_->waiters.erase(it);
      break;
    }
  }
  return false;
}

}  // namespace vimo
