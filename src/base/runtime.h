// The asynchronous runtime: a multi-threaded Asio scheduler plus a pool for blocking work.
#pragma once

#include <chrono>
#include <condition_variable>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <stdexcept>
#include <thread>
#include <type_traits>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>

#include "src/base/error.h"

namespace vimo {

template <typename T>
using Task = boost::asio::awaitable<T>;

// What a thread blocked on a task of a runtime gets when that runtime's loop has stopped and the
// task will never end.
class RuntimeStopped : public std::runtime_error {
 public:
  RuntimeStopped() : std::runtime_error("the asynchronous runtime has stopped") {}
};

namespace runtime_detail {

// A thread blocked on a task of the runtime: woken by the task's end, or by the end of the loop.
class BlockedCaller {
 public:
  virtual ~BlockedCaller() = default;
  // Waits until the task ended (true) or the loop stopped first (false).
  bool wait() {
    std::unique_lock lock(mutex_);
    woken_.wait(lock, [this] { return ended_ || abandoned_; });
    return ended_;
  }
  void abandon() {
    std::lock_guard lock(mutex_);
    abandoned_ = true;
    woken_.notify_all();
  }

 protected:
  // Runs `store` under the lock and wakes the caller.
  template <typename F>
  void end(F&& store) {
    std::lock_guard lock(mutex_);
    store();
    ended_ = true;
    woken_.notify_all();
  }

 private:
  std::mutex mutex_;
  std::condition_variable woken_;
  bool ended_ = false;
  bool abandoned_ = false;
};

// The threads blocked on tasks of one execution context, and whether its loop has stopped.
class StopNotice : public boost::asio::execution_context::service {
 public:
  static inline boost::asio::execution_context::id id;
  explicit StopNotice(boost::asio::execution_context& context) : service(context) {}

  // False when the loop has already stopped.
  bool enter(const std::shared_ptr<BlockedCaller>& caller);
  void leave(const std::shared_ptr<BlockedCaller>& caller);
  // Every blocked caller is woken, and later ones are refused.
  void stop();

 private:
  void shutdown() override {}
  std::mutex mutex_;
  bool stopped_ = false;
  std::set<std::shared_ptr<BlockedCaller>> callers_;
};

// The threads of a blocking pool: started when a job is posted and no thread is free for it, up
// to a cap, and ended after they have been idle for a while, down to a floor. Found in its pool
// as a service of the pool's context, so that every holder of the pool's reference reaches it.
// The pool's own context keeps no threads of its own: these run its scheduler.
class ElasticThreads : public boost::asio::execution_context::service {
 public:
  using key_type = ElasticThreads;
  static inline boost::asio::execution_context::id id;
  struct Limits {
    unsigned floor = 1;
    unsigned cap = 1;
    std::chrono::milliseconds idle{10000};
  };
  ElasticThreads(boost::asio::execution_context& context, Limits limits);
  // Only ever made with its limits; this one is for the library's lookup.
  explicit ElasticThreads(boost::asio::execution_context& context) : ElasticThreads(context, Limits{}) {}
  ~ElasticThreads() override;

  // A counted job is about to be posted: a thread is started when none is free for it.
  void job_posted();
  // Around a counted job, on the thread that runs it.
  void job_started();
  void job_ended();
  // After the pool was stopped: true once every thread has ended, false after `limit`.
  bool wait_ended(std::chrono::milliseconds limit);
  // How many threads run now.
  unsigned threads() const;

  struct Shared;

 private:
  void shutdown() override {}
  std::shared_ptr<Shared> shared_;
};

}  // namespace runtime_detail

class Runtime {
 public:
  struct Options {
    unsigned worker_threads = 0;  // 0: one worker (see runtime.cpp)
    // The blocking pool's threads: at most `blocking_threads` (0: a generous default), started as
    // jobs need them; one stays, and the others end once idle for `blocking_idle`.
    unsigned blocking_threads = 0;
    std::chrono::milliseconds blocking_idle = std::chrono::seconds(10);
    // How long `shutdown` lets running blocking work finish with the loop still serving it, and
    // then how long it waits for work that outlived the loop.
    std::chrono::milliseconds blocking_grace = std::chrono::seconds(5);
  };

  static Result<std::unique_ptr<Runtime>> create(Options options);
  static Result<std::unique_ptr<Runtime>> create() { return create(Options{}); }
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  boost::asio::io_context& io() { return io_; }
  boost::asio::any_io_executor executor() { return io_.get_executor(); }
  boost::asio::thread_pool& blocking_pool() { return *pool_; }
  // How many threads the blocking pool runs now.
  unsigned blocking_threads() const;

  // Runs an asynchronous body on the runtime and waits on the calling thread for its result.
  template <typename T>
  T block_on(Task<T> body) {
    auto future = boost::asio::co_spawn(io_, std::move(body), boost::asio::use_future);
    return future.get();
  }

  // Ends the runtime, idempotent. No queued blocking job starts any more; the running ones get
  // `blocking_grace` to finish while the loop still serves what they post to it or wait for on
  // it. Then the loop stops and its workers are joined, and a job still blocked on one of its
  // tasks gets `RuntimeStopped`. A job that has not ended after a second grace is abandoned
  // with its pool (false): the process is about to end, and it must not hang that end.
  bool shutdown();

 private:
  Runtime(Options options);
  boost::asio::io_context io_;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_;
  // Owned until it is abandoned; `pool_` stays valid either way.
  std::unique_ptr<boost::asio::thread_pool> blocking_;
  boost::asio::thread_pool* pool_;
  runtime_detail::ElasticThreads* threads_ = nullptr;
  std::vector<std::thread> workers_;
  std::chrono::milliseconds blocking_grace_;
  bool stopped_ = false;
};

namespace runtime_detail {

// Blocking work cannot be interrupted, and it borrows the waiting frame: a cancellation of the
// waiting task is not passed on to it, so it always runs and its result always arrives.
inline auto uncancelled() {
  return boost::asio::bind_cancellation_slot(boost::asio::cancellation_slot(), boost::asio::use_awaitable);
}

// The pool's elastic threads, told of a job about to be posted to it; none for a plain pool.
inline ElasticThreads* count_posted(boost::asio::thread_pool& pool) {
  if (!boost::asio::has_service<ElasticThreads>(pool)) return nullptr;
  auto& threads = boost::asio::use_service<ElasticThreads>(pool);
  threads.job_posted();
  return &threads;
}

// A counted job's run, on the thread that runs it.
class CountedJob {
 public:
  explicit CountedJob(ElasticThreads* threads) : threads_(threads) {
    if (threads_) threads_->job_started();
  }
  ~CountedJob() {
    if (threads_) threads_->job_ended();
  }
  CountedJob(const CountedJob&) = delete;
  CountedJob& operator=(const CountedJob&) = delete;

 private:
  ElasticThreads* threads_;
};

template <typename F, typename R>
Task<void> run_into(F& fn, std::optional<R>& out, ElasticThreads* threads) {
  {
    const CountedJob counted(threads);
    out.emplace(fn());
  }
  co_return;
}

template <typename F>
Task<void> run_void(F& fn, ElasticThreads* threads) {
  {
    const CountedJob counted(threads);
    fn();
  }
  co_return;
}

}  // namespace runtime_detail

// Runs `fn` once a thread of the pool is free for it, starting one when none is (see
// `ElasticThreads`). The way to give the pool a job: a plain post to the pool runs too, but does
// not count in the decision to start a thread, and may wait behind other work.
template <typename F>
void post_blocking(boost::asio::thread_pool& pool, F fn) {
  runtime_detail::ElasticThreads* threads = runtime_detail::count_posted(pool);
  boost::asio::post(pool, [threads, fn = std::move(fn)]() mutable {
    const runtime_detail::CountedJob counted(threads);
    fn();
  });
}

// Runs a blocking function on a blocking pool and resumes the awaiting coroutine on its own
// executor with the function's result. Exceptions thrown by the function propagate. The one way
// the agent runs blocking work from a task: the runtime always has a pool, so there is no inline
// fallback, and the pool starts a thread for the job when none is free.
//
// A note that holds for every coroutine of the agent: this compiler may destroy twice a temporary
// passed straight into a coroutine call, one kept in the operand of a co_await across the
// suspension, or the closure of a coroutine lambda handed to `co_spawn`. Arguments of coroutine
// calls and values awaited on are therefore named values; and here the spawned task only borrows
// the function, which stays in this frame, and its result travels through a slot of this frame,
// never through the job's completion.
template <typename F>
auto spawn_blocking(boost::asio::thread_pool& pool, F fn) -> Task<std::invoke_result_t<F>> {
  using R = std::invoke_result_t<F>;
  runtime_detail::ElasticThreads* threads = runtime_detail::count_posted(pool);
  if constexpr (std::is_void_v<R>) {
    co_await boost::asio::co_spawn(pool.get_executor(), runtime_detail::run_void<F>(fn, threads),
                                   runtime_detail::uncancelled());
  } else {
    std::optional<R> out;
    co_await boost::asio::co_spawn(pool.get_executor(), runtime_detail::run_into<F, R>(fn, out, threads),
                                   runtime_detail::uncancelled());
    co_return std::move(*out);
  }
}

}  // namespace vimo
