#include "src/base/runtime.h"

#include <algorithm>
#include <future>

namespace vimo {

namespace {
// The agent is idle most of the time, and a session's work (its reader, dispatcher, forwarder and
// the tasks its handlers start) runs on the connection's strand anyway. With one worker the
// scheduler knows it has a single thread: a handler posted from a handler goes to that thread's own
// queue, where a second worker would be woken for it and the work would hop between threads at
// every hand-over (socket read, queue, strand). CPU-heavy work (capture, encoding, archives) runs
// on the blocking pool or on threads of its own, never on the worker.
unsigned default_workers() { return 1; }
// Room for several long blocking jobs at once (system tools, a helper's answer, a relay loop)
// without holding up the file work behind them.
unsigned default_blocking(unsigned workers) { return std::max(8u, workers * 2); }
}  // namespace

namespace runtime_detail {

bool StopNotice::enter(const std::shared_ptr<BlockedCaller>& caller) {
  std::lock_guard lock(mutex_);
  if (stopped_) return false;
  callers_.insert(caller);
  return true;
}

void StopNotice::leave(const std::shared_ptr<BlockedCaller>& caller) {
  std::lock_guard lock(mutex_);
  callers_.erase(caller);
}

void StopNotice::stop() {
  std::set<std::shared_ptr<BlockedCaller>> callers;
  {
    std::lock_guard lock(mutex_);
    stopped_ = true;
    callers.swap(callers_);
  }
  for (const auto& caller : callers) caller->abandon();
}

}  // namespace runtime_detail

Runtime::Runtime(Options options)
    : io_(static_cast<int>(options.worker_threads ? options.worker_threads : default_workers())),
      work_(boost::asio::make_work_guard(io_)),
      blocking_(std::make_unique<boost::asio::thread_pool>(
          options.blocking_threads
              ? options.blocking_threads
              : default_blocking(options.worker_threads ? options.worker_threads : default_workers()))),
      pool_(blocking_.get()),
      blocking_grace_(options.blocking_grace) {}

Result<std::unique_ptr<Runtime>> Runtime::create(Options options) {
  try {
    std::unique_ptr<Runtime> rt(new Runtime(options));
    unsigned n = options.worker_threads ? options.worker_threads : default_workers();
    for (unsigned i = 0; i < n; ++i) {
      rt->workers_.emplace_back([io = &rt->io_] { io->run(); });
    }
    return rt;
  } catch (const std::system_error& e) {
    return AgentError::from_io(e.code()).context("starting the asynchronous runtime");
  }
}

bool Runtime::shutdown() {
  if (stopped_) return true;
  stopped_ = true;
  // The pool first: what is queued never starts, and what runs finishes while the loop still
  // answers it. Its join has no limit of its own, so it waits on a thread of its own.
  pool_->stop();
  std::promise<void> joined;
  std::future<void> pool_ended = joined.get_future();
  std::thread joiner([pool = pool_, joined = std::move(joined)]() mutable {
    pool->join();
    joined.set_value();
  });
  bool ended = pool_ended.wait_for(blocking_grace_) == std::future_status::ready;

  work_.reset();
  io_.stop();
  for (auto& t : workers_) {
    if (t.joinable()) t.join();
  }
  // A job still blocked on a task of the loop would wait for ever: it is told the loop is gone.
  boost::asio::use_service<runtime_detail::StopNotice>(io_).stop();

  if (!ended) ended = pool_ended.wait_for(blocking_grace_) == std::future_status::ready;
  if (ended) {
    joiner.join();
    return true;
  }
  // Stuck outside the runtime's reach: the pool and its joiner are left to the process's end.
  joiner.detach();
  (void)blocking_.release();
  return false;
}

Runtime::~Runtime() { shutdown(); }

}  // namespace vimo
