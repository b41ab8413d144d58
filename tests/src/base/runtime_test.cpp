#include "src/base/runtime.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <future>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include "src/base/block_on.h"
#include "src/base/run_on.h"

#include "tests/support/block.h"
#include "tests/support/eventually.h"
#include "tests/support/forked_call.h"

namespace vimo {
namespace {

using namespace std::chrono_literals;

Task<int> answer(int n) { co_return n + 1; }

// A blocking job that asks the loop for an answer round after round: `after_flag` rounds once
// `flag` is set, or until the loop is gone. Its end: "done", "stopped" or "wrong answer".
void ask_the_loop(const boost::asio::any_io_executor& ex, const std::atomic<bool>& flag, int after_flag,
                  std::promise<std::string>& end) {
  int left = after_flag;
  try {
    for (int round = 0;; ++round) {
      Task<int> asked = answer(round);
      if (block_on(ex, std::move(asked)) != round + 1) {
        end.set_value("wrong answer");
        return;
      }
      if (flag.load() && --left <= 0) break;
    }
    end.set_value("done");
  } catch (const RuntimeStopped&) {
    end.set_value("stopped");
  }
}

// Runs `body` in a child that must end within the limit; none when it hung.
std::optional<std::string> within(const std::function<std::string()>& body) {
  return testing::run_forked_within(30s, body);
}

TEST(RuntimeShutdown, BlockingWorkStillRunningIsAnsweredByTheLoopUntilItEnds) {
  // The job goes on asking the loop after the shutdown has begun; the loop must still be there.
  const auto got = within([] {
    auto rt = std::move(*Runtime::create({.worker_threads = 1, .blocking_threads = 1, .blocking_grace = 20s}));
    std::atomic<bool> shutting_down{false};
    std::atomic<bool> running{false};
    std::promise<std::string> end;
    auto ex = rt->executor();
    boost::asio::post(rt->blocking_pool(), [&] {
      running = true;
      ask_the_loop(ex, shutting_down, 50, end);
    });
    if (!testing::eventually([&] { return running.load(); })) return std::string("never ran");
    shutting_down = true;
    const bool all_ended = rt->shutdown();
    const bool again = rt->shutdown();
    return end.get_future().get() + (all_ended ? " ended" : " abandoned") + (again ? " idempotent" : "");
  });
  ASSERT_TRUE(got.has_value()) << "the shutdown hung";
  EXPECT_EQ(*got, "done ended idempotent");
}

TEST(RuntimeShutdown, BlockingWorkOutlivingTheGraceIsToldTheLoopHasStopped) {
  const auto got = within([] {
    auto rt = std::move(*Runtime::create({.worker_threads = 1, .blocking_threads = 1, .blocking_grace = 100ms}));
    const std::atomic<bool> never{false};
    std::atomic<bool> running{false};
    std::promise<std::string> end;
    auto ex = rt->executor();
    boost::asio::post(rt->blocking_pool(), [&] {
      running = true;
      ask_the_loop(ex, never, 1, end);
    });
    if (!testing::eventually([&] { return running.load(); })) return std::string("never ran");
    const bool all_ended = rt->shutdown();
    auto ended = end.get_future();
    // Once the loop is gone, a new wait on it is refused at once.
    std::string late = "waited";
    try {
      Task<int> asked = answer(1);
      (void)block_on(ex, std::move(asked));
    } catch (const RuntimeStopped&) {
      late = "refused";
    }
    return ended.get() + (all_ended ? " ended " : " abandoned ") + late;
  });
  ASSERT_TRUE(got.has_value()) << "the shutdown hung";
  EXPECT_EQ(*got, "stopped ended refused");
}

TEST(RuntimeShutdown, AJobThatNeverEndsIsAbandonedNotWaitedForForEver) {
  const auto got = within([] {
    auto rt = std::move(*Runtime::create({.worker_threads = 1, .blocking_threads = 1, .blocking_grace = 100ms}));
    auto stuck = std::make_shared<std::promise<void>>();
    std::atomic<bool> running{false};
    boost::asio::post(rt->blocking_pool(), [&running, released = stuck->get_future()] {
      running = true;
      released.wait();
    });
    if (!testing::eventually([&] { return running.load(); })) return std::string("never ran");
    return std::string(rt->shutdown() ? "ended" : "abandoned");
  });
  ASSERT_TRUE(got.has_value()) << "the shutdown hung";
  EXPECT_EQ(*got, "abandoned");
}

// A value with no empty state, as a result type is.
struct Measured {
  explicit Measured(int v) : value(v) {}
  int value;
};

TEST(RunOn, GivesAValueWithNoEmptyStateOrWhatTheTaskThrewFromTheOtherExecutor) {
  auto rt = std::move(*Runtime::create({.worker_threads = 2, .blocking_threads = 1}));
  auto strand = boost::asio::make_strand(rt->executor());
  auto on_strand = [strand](bool fail) -> Task<Measured> {
    if (!strand.running_in_this_thread()) co_return Measured(-1);
    if (fail) throw std::runtime_error("failed there");
    co_return Measured(42);
  };
  auto call = [&](bool fail) -> Task<std::string> {
    try {
      Measured got = co_await run_on(strand, on_strand(fail));
      co_return std::to_string(got.value);
    } catch (const std::runtime_error& e) {
      co_return std::string(e.what());
    }
  };
  EXPECT_EQ(testing::block(*rt, call(false)), "42");
  EXPECT_EQ(testing::block(*rt, call(true)), "failed there");
}

// The threads of this process, from /proc.
std::size_t thread_count() {
  std::size_t n = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/task")) ++n;
  return n;
}

// Jobs that each hold a thread of the pool until they are let go.
class HeldJobs {
 public:
  ~HeldJobs() { release(); }
  // The job to hand to the pool: counts itself running, then waits.
  std::function<void()> job() {
    return [this] {
      std::unique_lock lock(mutex_);
      ++running_;
      changed_.notify_all();
      changed_.wait(lock, [this] { return released_; });
      --running_;
      ++ended_;
    };
  }
  int running() {
    std::lock_guard lock(mutex_);
    return running_;
  }
  int ended() {
    std::lock_guard lock(mutex_);
    return ended_;
  }
  void release() {
    std::lock_guard lock(mutex_);
    released_ = true;
    changed_.notify_all();
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  int running_ = 0;
  int ended_ = 0;
  bool released_ = false;
};

Task<void> run_held(boost::asio::thread_pool& pool, std::function<void()> job) { co_await spawn_blocking(pool, job); }

TEST(BlockingPool, GrowsToItsCapForJobsThatHoldTheirThreadsThenShrinksWhenIdle) {
  struct Case {
    const char* what;
    unsigned cap;  // 0: the default
    int jobs;
    int running_at_once;
  };
  const Case cases[] = {
      {"far more held jobs than the old fixed pool had threads", 0, 40, 40},
      {"more held jobs than the cap", 3, 5, 3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto rt = std::move(*Runtime::create({.worker_threads = 1, .blocking_threads = c.cap, .blocking_idle = 200ms}));
    const std::size_t before = thread_count();
    HeldJobs held;
    std::vector<std::future<void>> done;
    for (int i = 0; i < c.jobs; ++i) {
      Task<void> one = run_held(rt->blocking_pool(), held.job());
      done.push_back(boost::asio::co_spawn(rt->io(), std::move(one), boost::asio::use_future));
    }
    ASSERT_TRUE(testing::eventually([&] { return held.running() == c.running_at_once; }))
        << held.running() << " running";
    // A little later there are still no more than the cap allows.
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(held.running(), c.running_at_once);
    // A job from the runtime still gets a thread when the cap leaves room.
    if (c.cap == 0) {
      Task<int> quick = spawn_blocking(rt->blocking_pool(), [] { return 7; });
      auto answered = boost::asio::co_spawn(rt->io(), std::move(quick), boost::asio::use_future);
      ASSERT_EQ(answered.wait_for(10s), std::future_status::ready) << "a job waited behind the held ones";
      EXPECT_EQ(answered.get(), 7);
    }
    held.release();
    for (auto& d : done) ASSERT_EQ(d.wait_for(30s), std::future_status::ready);
    EXPECT_EQ(held.ended(), c.jobs);
    // Idle, the pool lets its extra threads go: no more threads than before the jobs came.
    EXPECT_TRUE(testing::eventually([&] { return thread_count() <= before; }))
        << thread_count() << " threads, " << before << " before the jobs";
    rt->shutdown();
  }
}

}  // namespace
}  // namespace vimo
