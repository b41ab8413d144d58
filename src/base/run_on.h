// Awaiting a task that runs on another executor (a strand or a pool), with the awaiting task's
// cancellation passed on to it there.
#pragma once

#include <memory>
#include <optional>
#include <type_traits>
#include <utility>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/cancellation_state.hpp>
#include <boost/asio/cancellation_type.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "src/base/runtime.h"

namespace vimo {

// Runs `task` on `ex` and gives its value (or throws what it threw). A cancellation of the awaiting
// task is emitted to `task` from `ex`, through a signal that whoever emits it keeps alive. (The
// library's own forwarding for a task on another executor posts a pointer into its forwarding
// handler, which the task's end frees: a cancellation arriving as the task ended read freed memory.)
template <typename T>
Task<T> run_on(boost::asio::any_io_executor ex, Task<T> task) {
  auto signal = std::make_shared<boost::asio::cancellation_signal>();
  boost::asio::cancellation_state state = co_await boost::asio::this_coro::cancellation_state;
  boost::asio::cancellation_slot parent = state.slot();
  if (parent.is_connected()) {
    parent.assign([signal, ex](boost::asio::cancellation_type type) {
      boost::asio::dispatch(ex, [signal, type] { signal->emit(type); });
    });
  }
  // The task's own forwarding handler now sits in `signal`'s slot and is only ever called on `ex`,
  // where its dispatch runs at once.
  auto token = boost::asio::bind_cancellation_slot(signal->slot(), boost::asio::use_awaitable);
  if constexpr (std::is_void_v<T>) {
    co_await boost::asio::co_spawn(ex, std::move(task), token);
  } else if constexpr (std::is_default_constructible_v<T>) {
    co_return co_await boost::asio::co_spawn(ex, std::move(task), token);
  } else {
    // The library's completion of a task that threw carries a default-made value beside the
    // exception: a value without one comes back through this frame instead.
    std::optional<T> out;
    auto into = [](Task<T> inner, std::optional<T>& value) -> Task<void> { value.emplace(co_await std::move(inner)); };
    co_await boost::asio::co_spawn(ex, into(std::move(task), out), token);
    co_return std::move(*out);
  }
}

}  // namespace vimo
