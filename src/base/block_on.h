// Runs a task of the asynchronous runtime to its end from a thread that may block (a thread of
// the blocking pool, or one of its own), and gives the task's result there.
//
//   auto frame = block_on(executor, capture.next_frame());   // blocks this thread, not the runtime
//
// The task runs on `executor`; an exception it throws is thrown here, and `RuntimeStopped` when
// the runtime's loop stops before the task ends (the task would never end then). Never call this
// on one of the runtime's worker threads: the thread would wait for work it may itself have to run.
#pragma once

#include <exception>
#include <memory>
#include <optional>
#include <type_traits>
#include <utility>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/execution/context.hpp>
#include <boost/asio/query.hpp>

#include "src/base/runtime.h"

namespace vimo {

namespace runtime_detail {

template <typename T>
class BlockedOn final : public BlockedCaller {
 public:
  void finish(std::exception_ptr error, T value) {
    end([&] {
      error_ = std::move(error);
      if (!error_) value_.emplace(std::move(value));
    });
  }
  // After `wait` gave true.
  T take() {
    if (error_) std::rethrow_exception(error_);
    return std::move(*value_);
  }

 private:
  std::exception_ptr error_;
  std::optional<T> value_;
};

template <>
class BlockedOn<void> final : public BlockedCaller {
 public:
  void finish(std::exception_ptr error) {
    end([&] { error_ = std::move(error); });
  }
  void take() {
    if (error_) std::rethrow_exception(error_);
  }

 private:
  std::exception_ptr error_;
};

}  // namespace runtime_detail

template <typename T>
T block_on(const boost::asio::any_io_executor& executor, Task<T> task) {
  auto& notice = boost::asio::use_service<runtime_detail::StopNotice>(
      boost::asio::query(executor, boost::asio::execution::context));
  auto caller = std::make_shared<runtime_detail::BlockedOn<T>>();
  if (!notice.enter(caller)) throw RuntimeStopped();
  boost::asio::co_spawn(executor, std::move(task), [caller](std::exception_ptr error, auto&&... value) {
    caller->finish(std::move(error), std::forward<decltype(value)>(value)...);
  });
  const bool ended = caller->wait();
  notice.leave(caller);
  if (!ended) throw RuntimeStopped();
  return caller->take();
}

}  // namespace vimo
