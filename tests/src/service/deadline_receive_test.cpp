#include "src/service/deadline_receive.h"

#include <atomic>
#include <functional>
#include <random>
#include <thread>

#include <boost/asio/strand.hpp>
#include <gtest/gtest.h>

#include "src/base/async_sync.h"
#include "src/base/run_on.h"

#include "tests/support/eventually.h"
#include "tests/support/test_deadline.h"

namespace vimo {
namespace {

// The race tests run hundreds of short waits each, with a wake-up of another thread at most steps:
// seconds on a calm machine, about a minute on a loaded one.
VIMO_TEST_SUITE_DEADLINE(DeadlineReceiveTest, 240);

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

class DeadlineReceiveTest : public ::testing::Test {
 protected:
  // Runs `body` on a strand of its own, as the session and the forwarder run.
  void on_strand(std::function<Task<void>(boost::asio::any_io_executor)> body) {
    auto strand = boost::asio::make_strand(rt->executor());
    rt->block_on(run_on(strand, body(strand)));
  }
  std::unique_ptr<Runtime> rt = std::move(*Runtime::create({2, 2}));
};

// Items, the deadline and the end of the queue, each given as such; an item queued before the
// wait is taken even when the deadline has passed.
TEST_F(DeadlineReceiveTest, GivesItemsTheDeadlineAndTheEnd) {
  on_strand([](boost::asio::any_io_executor strand) -> Task<void> {
    DeadlineReceiver<int> wait(strand);
    auto [tx, rx] = make_queue<int>(4);
    EXPECT_TRUE(tx.try_send(1).ok());
    EXPECT_EQ(std::get<int>(co_await wait.receive(rx, Clock::now() - 1s)), 1);

    auto sender = tx;
    auto late = TaskHandle::spawn(strand, [](QueueSender<int> s) -> Task<void> {
      co_await sleep_for(30ms);
      (void)co_await s.send(2);
    }(std::move(sender)));
    EXPECT_EQ(std::get<int>(co_await wait.receive(rx, Clock::now() + 30s)), 2);
    co_await late.wait();

    const auto start = Clock::now();
    auto timed_out = co_await wait.receive(rx, start + 50ms);
    EXPECT_TRUE(std::holds_alternative<ReceiveTimedOut>(timed_out));
    EXPECT_GE(Clock::now() - start, 50ms);

    tx.reset();
    EXPECT_TRUE(std::holds_alternative<QueueEnded>(co_await wait.receive(rx, Clock::now() + 30s)));
  });
}

// The one timer follows a deadline that comes earlier than the one it is armed for, and a later
// one makes it end the wait early at most once, after which the wait lasts to the new deadline.
TEST_F(DeadlineReceiveTest, FollowsDeadlinesThatMoveEitherWay) {
  on_strand([](boost::asio::any_io_executor strand) -> Task<void> {
    DeadlineReceiver<int> wait(strand);
    auto [tx, rx] = make_queue<int>(4);
    // Armed for a minute by a wait that an item ends.
    auto sender = tx;
    auto first = TaskHandle::spawn(strand, [](QueueSender<int> s) -> Task<void> {
      co_await sleep_for(10ms);
      (void)co_await s.send(1);
    }(std::move(sender)));
    EXPECT_EQ(std::get<int>(co_await wait.receive(rx, Clock::now() + 60s)), 1);
    co_await first.wait();

    // Earlier than the minute: the wait ends at its own deadline.
    auto start = Clock::now();
    EXPECT_TRUE(std::holds_alternative<ReceiveTimedOut>(co_await wait.receive(rx, start + 50ms)));
    EXPECT_LT(Clock::now() - start, 20s);

    // Moved later, as the watchdog moves: loop as the callers do until the deadline has passed.
    auto again = tx;
    auto second = TaskHandle::spawn(strand, [](QueueSender<int> s) -> Task<void> {
      co_await sleep_for(5ms);
      (void)co_await s.send(2);
    }(std::move(again)));
    // Usually ended by the item, which leaves the timer armed for 30 ms from now.
    (void)co_await wait.receive(rx, Clock::now() + 30ms);
    co_await second.wait();
    (void)rx.try_receive();
    const auto deadline = Clock::now() + 100ms;
    int wakes = 0;
    while (Clock::now() < deadline) {
      EXPECT_TRUE(std::holds_alternative<ReceiveTimedOut>(co_await wait.receive(rx, deadline)));
      ++wakes;
    }
    EXPECT_GE(wakes, 1);
    EXPECT_LE(wakes, 2);
  });
}

// A cancelled waiting task stops waiting; nothing is taken from the queue.
TEST_F(DeadlineReceiveTest, AnAbortedWaiterStopsWaiting) {
  auto [tx, rx] = make_queue<int>(4);
  auto strand = boost::asio::make_strand(rt->executor());
  auto waiter = TaskHandle::spawn_on(strand, [](QueueReceiver<int>& rx) -> Task<void> {
    DeadlineReceiver<int> wait(co_await boost::asio::this_coro::executor);
    while (true) {
      auto next = co_await wait.receive(rx, Clock::now() + 1h);
      if (!std::holds_alternative<ReceiveTimedOut>(next)) co_return;
    }
  }(rx));
  rt->block_on([](TaskHandle& waiter, QueueSender<int>& tx, QueueReceiver<int>& rx) -> Task<void> {
    EXPECT_FALSE(co_await waiter.wait_for(30ms));
    waiter.abort();
    EXPECT_TRUE(co_await waiter.wait_for(20s));
    EXPECT_TRUE(tx.try_send(7).ok());
    EXPECT_EQ(rx.try_receive(), std::optional<int>(7));
  }(waiter, tx, rx));
}

// The two timed waits a task on a strand has: the receiver that keeps one timer, and the
// one-off wait with a timer of its own.
using TimedWait =
    std::function<Task<ReceiveOrTimeout<int>>(DeadlineReceiver<int>&, QueueReceiver<int>&, Clock::time_point)>;

struct TimedWaitCase {
  const char* name;
  TimedWait wait;
};

const TimedWaitCase kTimedWaits[] = {
    {"DeadlineReceiver", [](DeadlineReceiver<int>& wait, QueueReceiver<int>& rx,
                            Clock::time_point deadline) { return wait.receive(rx, deadline); }},
    {"receive_until", [](DeadlineReceiver<int>&, QueueReceiver<int>& rx,
                         Clock::time_point deadline) { return receive_until(rx, deadline); }},
};

// Waits that end a few hundred microseconds after they start, while timed sends from the
// waiter's strand and from other threads race them: every item a send reports queued is taken
// once, whether it came before, at or after a deadline.
TEST_F(DeadlineReceiveTest, RacingTimedSendsLoseNothing) {
  for (const auto& c : kTimedWaits) {
    SCOPED_TRACE(c.name);
    auto strand = boost::asio::make_strand(rt->executor());
    auto [tx, rx] = make_queue<int>(2);
    std::atomic<int> sent{0};
    std::atomic<int> got{0};
    std::atomic<bool> stop{false};
    auto waiter = TaskHandle::spawn_on(
        strand, [](const TimedWait& next, QueueReceiver<int>& rx, std::atomic<int>& got) -> Task<void> {
          std::minstd_rand rng(1);
          DeadlineReceiver<int> wait(co_await boost::asio::this_coro::executor);
          for (;;) {
            const auto deadline = Clock::now() + std::chrono::microseconds(rng() % 300);
            ReceiveOrTimeout<int> item = co_await next(wait, rx, deadline);
            if (std::holds_alternative<QueueEnded>(item)) co_return;
            if (std::holds_alternative<int>(item)) ++got;
          }
        }(c.wait, rx, got));
    std::vector<TaskHandle> senders;
    for (int s = 0; s < 4; ++s) {
      auto ex = s % 2 == 0 ? boost::asio::any_io_executor(strand) : rt->executor();
      auto sender = tx;
      senders.push_back(TaskHandle::spawn(
          ex, [](QueueSender<int> tx, std::atomic<int>& sent, std::atomic<bool>& stop, int seed) -> Task<void> {
            std::minstd_rand rng(seed);
            while (!stop) {
              const bool queued = co_await send_within(tx, seed, std::chrono::microseconds(rng() % 300));
              if (queued) ++sent;
            }
          }(std::move(sender), sent, stop, s)));
    }
    tx.reset();
    ASSERT_TRUE(testing::eventually([&] { return sent.load() >= 2000; }));
    stop = true;
    for (auto& sender : senders) rt->block_on(sender.wait());
    ASSERT_TRUE(rt->block_on(waiter.wait_for(20s))) << "the waiter did not see the end of the queue";
    EXPECT_EQ(got.load(), sent.load());
  }
}

// A waiter aborted at any point of its waits, while items come and go, ends.
TEST_F(DeadlineReceiveTest, AWaiterAbortedAtAnyPointEnds) {
  std::minstd_rand rng(7);
  for (const auto& c : kTimedWaits) {
    SCOPED_TRACE(c.name);
    for (int run = 0; run < 150; ++run) {
      auto strand = boost::asio::make_strand(rt->executor());
      auto [tx, rx] = make_queue<int>(2);
      auto waiter = TaskHandle::spawn_on(strand, [](const TimedWait& next, QueueReceiver<int>& rx) -> Task<void> {
        std::minstd_rand rng(3);
        DeadlineReceiver<int> wait(co_await boost::asio::this_coro::executor);
        for (;;) {
          const auto deadline = Clock::now() + std::chrono::microseconds(rng() % 200);
          ReceiveOrTimeout<int> item = co_await next(wait, rx, deadline);
          if (std::holds_alternative<QueueEnded>(item)) co_return;
        }
      }(c.wait, rx));
      auto sender = TaskHandle::spawn(rt->executor(), [](QueueSender<int> tx) -> Task<void> {
        for (int i = 0; i < 50; ++i) {
          if (!co_await send_within(tx, i, std::chrono::microseconds(100))) {
            co_await sleep_for(std::chrono::microseconds(50));
          }
        }
      }(tx));
      tx.reset();
      std::this_thread::sleep_for(std::chrono::microseconds(rng() % 2000));  // anywhere in the waits
      waiter.abort();
      ASSERT_TRUE(rt->block_on(waiter.wait_for(20s))) << run;
      rt->block_on(sender.wait());
    }
  }
}

}  // namespace
}  // namespace vimo
