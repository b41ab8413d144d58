// Runs a task of the asynchronous runtime to its end from a thread that may block (a thread of
// the blocking pool, or one of its own), and gives the task's result there.
//
//   auto frame = block_on(executor, capture.next_frame());   // blocks this thread, not the runtime
//
// The task runs on `executor`; an exception it throws is thrown here. Never call this on one of
// the runtime's worker threads: the thread would wait for work it may itself have to run.
#pragma once

#include <future>
#include <utility>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "src/base/runtime.h"

namespace vimo {

template <typename T>
T block_on(const boost::asio::any_io_executor& executor, Task<T> task) {
  std::future<T> done = boost::asio::co_spawn(executor, std::move(task), boost::asio::use_future);
  return done.get();
}

}  // namespace vimo
