// Runs a task of the runtime to its end from a test's thread, for any result type.
#pragma once

#include <future>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "src/base/runtime.h"

namespace vimo::testing {

template <typename T>
std::future<T> start_task(Runtime& rt, Task<T> task) {
  auto promise = std::make_shared<std::promise<T>>();
  auto future = promise->get_future();
  boost::asio::co_spawn(
      rt.io(),
      [promise, task = std::move(task)]() mutable -> Task<void> { promise->set_value(co_await std::move(task)); },
      boost::asio::detached);
  return future;
}

inline std::future<void> start_task(Runtime& rt, Task<void> task) {
  auto promise = std::make_shared<std::promise<void>>();
  auto future = promise->get_future();
  boost::asio::co_spawn(
      rt.io(),
      [promise, task = std::move(task)]() mutable -> Task<void> {
        co_await std::move(task);
        promise->set_value();
      },
      boost::asio::detached);
  return future;
}

template <typename T>
T block(Runtime& rt, Task<T> task) {
  return start_task(rt, std::move(task)).get();
}

}  // namespace vimo::testing
