#include "src/base/runtime.h"

#include <algorithm>

namespace vimo {

namespace {
// The agent is idle most of the time, and a session's work runs on one strand: two workers keep a
// second thread for everything else, and more would only turn each hand-over between tasks into a
// wake-up of another thread.
unsigned default_workers() { return std::clamp(std::thread::hardware_concurrency(), 1u, 2u); }
// Room for several long blocking jobs at once (system tools, a helper's answer) without holding up
// the file work behind them.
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
