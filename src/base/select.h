// Waits for the first of two tasks to end, the other being cancelled; when both could end at
// once, which one is started first (and so wins) is chosen at random, so that a busy source
// never starves the other.
//
//   Task<std::optional<Frame>> frame = rx.receive();
//   Task<void> stop = stopped.wait();
//   auto got = co_await select_either(frame, stop);   // named tasks: see the note in runtime.h
//   if (got.index == 1) co_return;                     // stopped
//   use(*got.first);
//
// The winner's result is always there. The loser is cancelled and awaited before this returns;
// should it have ended with a result before the cancellation reached it, that result is given
// too (a queue's item already taken, say), so nothing is lost silently. An exception thrown by
// the winner is thrown here; the loser's (its cancellation) is dropped.
#pragma once

#include <array>
#include <cstddef>
#include <exception>
#include <optional>
#include <random>
#include <type_traits>
#include <utility>
#include <variant>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "src/base/run_on.h"
#include "src/base/runtime.h"

namespace vimo {

namespace select_detail {

template <typename T>
using Value = std::conditional_t<std::is_void_v<T>, std::monostate, T>;

template <typename T>
Task<void> run_into(Task<T>& task, std::optional<Value<T>>& out) {
  if constexpr (std::is_void_v<T>) {
    co_await std::move(task);
    out.emplace();
  } else {
    out.emplace(co_await std::move(task));
  }
}

// Whether the first task goes first this time.
inline bool coin() {
  thread_local std::minstd_rand generator{std::random_device{}()};
  return (generator() & 1U) != 0;
}

}  // namespace select_detail

template <typename A, typename B>
struct Selected {
  std::size_t index = 0;  // 0: the first task ended first; 1: the second did
  std::optional<select_detail::Value<A>> first;
  std::optional<select_detail::Value<B>> second;
};

namespace select_detail {

// Runs both tasks and the group that waits for them on one strand: the group cancels the loser
// from the winner's completion, which must not race with the loser running on another thread.
template <typename A, typename B>
Task<void> race(Task<A>& first, Task<B>& second, Selected<A, B>& out) {
  auto strand = co_await boost::asio::this_coro::executor;
  auto run_first = run_into<A>(first, out.first);
  auto run_second = run_into<B>(second, out.second);
  std::array<std::exception_ptr, 2> errors;  // in the order of the arguments
  if (coin()) {
    auto [order, e1, e2] = co_await boost::asio::experimental::make_parallel_group(
                               boost::asio::co_spawn(strand, std::move(run_first), boost::asio::deferred),
                               boost::asio::co_spawn(strand, std::move(run_second), boost::asio::deferred))
                               .async_wait(boost::asio::experimental::wait_for_one(), boost::asio::use_awaitable);
    out.index = order[0];
    errors = {e1, e2};
  } else {
    auto [order, e2, e1] = co_await boost::asio::experimental::make_parallel_group(
                               boost::asio::co_spawn(strand, std::move(run_second), boost::asio::deferred),
                               boost::asio::co_spawn(strand, std::move(run_first), boost::asio::deferred))
                               .async_wait(boost::asio::experimental::wait_for_one(), boost::asio::use_awaitable);
    out.index = 1 - order[0];
    errors = {e1, e2};
  }
  if (errors[out.index]) std::rethrow_exception(errors[out.index]);
}

}  // namespace select_detail

// Takes the tasks by reference: they are run (and used up) here.
template <typename A, typename B>
Task<Selected<A, B>> select_either(Task<A>& first, Task<B>& second) {
  Selected<A, B> out;
  auto ex = co_await boost::asio::this_coro::executor;
  auto strand = boost::asio::make_strand(ex);
  auto race = select_detail::race<A, B>(first, second, out);
  co_await run_on(strand, std::move(race));
  co_return out;
}

}  // namespace vimo
