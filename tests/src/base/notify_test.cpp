#include "src/base/notify.h"

#include <atomic>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "src/base/async_sync.h"
#include "src/base/runtime.h"

namespace vimo {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

class NotifyTest : public ::testing::Test {
 protected:
  std::unique_ptr<Runtime> rt = std::move(*Runtime::create({2, 2}));
};

TEST_F(NotifyTest, NotificationsWithoutWaiterLeaveOnePermit) {
  Notify n;
  n.notify_one();
  n.notify_one();
  n.notify_one();
  rt->block_on([](Notify& n) -> Task<void> {
    EXPECT_TRUE(co_await n.wait_until(Clock::now() + 1s));
    // The permits did not stack: the second wait runs into its deadline.
    EXPECT_FALSE(co_await n.wait_until(Clock::now() + 20ms));
  }(n));
  n.notify_one();
  EXPECT_TRUE(n.wait_blocking_until(Clock::now() + 1s));
  EXPECT_FALSE(n.wait_blocking_until(Clock::now() + 20ms));
}

TEST_F(NotifyTest, OneNotificationWakesExactlyOneWaiter) {
  Notify n;
  std::atomic<int> woken{0};
  rt->block_on([](Notify& n, std::atomic<int>& woken) -> Task<void> {
    auto ex = co_await boost::asio::this_coro::executor;
    auto waiter = [](Notify& n, std::atomic<int>& woken) -> Task<void> {
      if (co_await n.wait_until(Clock::now() + 300ms)) ++woken;
    };
    auto a = TaskHandle::spawn(ex, waiter(n, woken));
    auto b = TaskHandle::spawn(ex, waiter(n, woken));
    co_await sleep_for(30ms);  // both are waiting
    n.notify_one();
    co_await a.wait();
    co_await b.wait();
  }(n, woken));
  EXPECT_EQ(woken.load(), 1);
  // The woken waiter took the notification: no permit is left behind.
  EXPECT_FALSE(n.wait_blocking_until(Clock::now() + 10ms));
}

TEST_F(NotifyTest, BlockingWaiterIsWokenFromAnotherThread) {
  Notify n;
  std::thread notifier([&] {
    std::this_thread::sleep_for(20ms);
    n.notify_one();
  });
  EXPECT_TRUE(n.wait_blocking_until(Clock::now() + 5s));
  notifier.join();
}

TEST_F(NotifyTest, CancelledWaitTakesNoPermit) {
  Notify n;
  rt->block_on([](Notify& n) -> Task<void> {
    auto ex = co_await boost::asio::this_coro::executor;
    auto waiting = TaskHandle::spawn(ex, [](Notify& n) -> Task<void> { co_await n.wait(); }(n));
    co_await sleep_for(20ms);
    waiting.abort();
    EXPECT_TRUE(co_await waiting.wait_for(1s));
    n.notify_one();
    // The aborted waiter is gone, so the notification became the permit.
    EXPECT_TRUE(co_await n.wait_until(Clock::now() + 10ms));
  }(n));
}

// Many producers and one consumer that checks, then waits: every round of producers is seen.
TEST_F(NotifyTest, CheckThenWaitMissesNothing) {
  Notify n;
  std::atomic<int> produced{0};
  constexpr int kRounds = 2000;
  std::thread producer([&] {
    for (int i = 0; i < kRounds; ++i) {
      ++produced;
      n.notify_one();
    }
  });
  int seen = 0;
  while (seen < kRounds) {
    int now = produced.load();
    if (now > seen) {
      seen = now;
      continue;
    }
    ASSERT_TRUE(n.wait_blocking_until(Clock::now() + 5s)) << "lost a notification at " << seen;
  }
  producer.join();
}

}  // namespace
}  // namespace vimo
