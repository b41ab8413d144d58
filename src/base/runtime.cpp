#include "src/base/runtime.h"

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <system_error>
#include <thread>

#include <boost/asio/detail/scheduler.hpp>

namespace vimo {

namespace {
// The agent is idle most of the time, and a session's work (its reader, dispatcher, forwarder and
// the tasks its handlers start) runs on the connection's strand anyway. With one worker the
// scheduler knows it has a single thread: a handler posted from a handler goes to that thread's own
// queue, where a second worker would be woken for it and the work would hop between threads at
// every hand-over (socket read, queue, strand). CPU-heavy work (capture, encoding, archives) runs
// on the blocking pool or on threads of its own, never on the worker.
unsigned default_workers() { return 1; }
// Far more than the agent ever needs at once, so that jobs stuck on a hung path (a network mount
// that stopped answering) cannot take the threads every other job needs; the threads are started
// only when jobs need them and end again once idle.
constexpr unsigned kDefaultBlockingCap = 512;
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

struct ElasticThreads::Shared : std::enable_shared_from_this<Shared> {
  Shared(boost::asio::detail::scheduler& s, Limits l) : scheduler(s), limits(l) {}

  boost::asio::detail::scheduler& scheduler;
  const Limits limits;
  mutable std::mutex mutex;
  std::condition_variable ended;
  unsigned threads = 0;
  unsigned idle = 0;       // threads not inside a counted job
  std::size_t queued = 0;  // counted jobs posted and not started yet
  bool stopping = false;

  // With the lock held.
  void start_thread() {
    if (stopping || threads >= limits.cap) return;
    ++threads;
    ++idle;
    try {
      std::thread([self = shared_from_this()] { self->run(); }).detach();
    } catch (const std::system_error&) {
      --threads;  // none could be made now: the job waits for a thread that is
      --idle;
    }
  }

  // One thread: runs the pool's work until the pool stops, or until it has been idle for the
  // limit while the others are enough for the jobs queued. Only `self`'s state is touched after
  // the count goes down, so the pool may go at once.
  void run() {
    using Clock = std::chrono::steady_clock;
    auto last_work = Clock::now();
    std::unique_lock lock(mutex, std::defer_lock);
    for (;;) {
      const auto waited = Clock::now() - last_work;
      const auto left = std::max<Clock::duration>(limits.idle - waited, std::chrono::milliseconds(1));
      boost::system::error_code ec;
      std::size_t ran = 0;
      try {
        ran = scheduler.wait_one(static_cast<long>(std::chrono::duration_cast<std::chrono::microseconds>(left).count()),
                                 ec);
      } catch (...) {
        std::terminate();  // as the library's own pool threads do with what a handler threw
      }
      lock.lock();
      if (scheduler.stopped()) break;
      const bool idle_enough = ran == 0 && Clock::now() - last_work >= limits.idle;
      // Leaves only when the other free threads are enough for the queued jobs.
      if (idle_enough && threads > limits.floor && queued + 1 <= idle) break;
      if (ran > 0 || idle_enough) last_work = Clock::now();
      lock.unlock();
    }
    --idle;
    --threads;
    ended.notify_all();
  }
};

ElasticThreads::ElasticThreads(boost::asio::execution_context& context, Limits limits)
    : service(context),
      shared_(std::make_shared<Shared>(boost::asio::use_service<boost::asio::detail::scheduler>(context), limits)) {
  std::lock_guard lock(shared_->mutex);
  for (unsigned i = 0; i < limits.floor; ++i) shared_->start_thread();
}

ElasticThreads::~ElasticThreads() = default;

void ElasticThreads::job_posted() {
  std::lock_guard lock(shared_->mutex);
  ++shared_->queued;
  if (shared_->queued > shared_->idle) shared_->start_thread();
}

void ElasticThreads::job_started() {
  std::lock_guard lock(shared_->mutex);
  if (shared_->queued > 0) --shared_->queued;
  if (shared_->idle > 0) --shared_->idle;
}

void ElasticThreads::job_ended() {
  std::lock_guard lock(shared_->mutex);
  ++shared_->idle;
}

bool ElasticThreads::wait_ended(std::chrono::milliseconds limit) {
  std::unique_lock lock(shared_->mutex);
  shared_->stopping = true;
  return shared_->ended.wait_for(lock, limit, [this] { return shared_->threads == 0; });
}

unsigned ElasticThreads::threads() const {
  std::lock_guard lock(shared_->mutex);
  return shared_->threads;
}

}  // namespace runtime_detail

Runtime::Runtime(Options options)
    : io_(static_cast<int>(options.worker_threads ? options.worker_threads : default_workers())),
      work_(boost::asio::make_work_guard(io_)),
      // No threads of the pool's own: the elastic threads run its scheduler.
      blocking_(std::make_unique<boost::asio::thread_pool>(0)),
      pool_(blocking_.get()),
      blocking_grace_(options.blocking_grace) {
  const runtime_detail::ElasticThreads::Limits limits{
      .floor = 1,
      .cap = options.blocking_threads ? options.blocking_threads : kDefaultBlockingCap,
      .idle = options.blocking_idle};
  threads_ = &boost::asio::make_service<runtime_detail::ElasticThreads>(*pool_, limits);
}

unsigned Runtime::blocking_threads() const { return threads_->threads(); }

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
  bool ended = threads_->wait_ended(blocking_grace_);

  work_.reset();
  io_.stop();
  for (auto& t : workers_) {
    if (t.joinable()) t.join();
  }
  // A job still blocked on a task of the loop would wait for ever: it is told the loop is gone.
  boost::asio::use_service<runtime_detail::StopNotice>(io_).stop();

  if (!ended) ended = threads_->wait_ended(blocking_grace_);
  if (ended) return true;
  // Stuck outside the runtime's reach: the pool is left to the process's end.
  (void)blocking_.release();
  return false;
}

Runtime::~Runtime() { shutdown(); }

}  // namespace vimo
