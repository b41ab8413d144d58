#include "src/base/runtime.h"

#include <algorithm>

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

Runtime::Runtime(Options options)
    : io_(static_cast<int>(options.worker_threads ? options.worker_threads : default_workers())),
      work_(boost::asio::make_work_guard(io_)),
      blocking_(options.blocking_threads
                    ? options.blocking_threads
                    : default_blocking(options.worker_threads ? options.worker_threads : default_workers())) {}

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

void Runtime::shutdown() {
  if (stopped_) return;
  stopped_ = true;
  work_.reset();
  io_.stop();
  for (auto& t : workers_) {
    if (t.joinable()) t.join();
  }
  blocking_.stop();
  blocking_.join();
}

Runtime::~Runtime() { shutdown(); }

}  // namespace vimo
