#include "src/base/oneshot.h"

#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "src/base/runtime.h"

namespace vimo {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

class OneshotTest : public ::testing::Test {
 protected:
  std::unique_ptr<Runtime> rt = std::move(*Runtime::create({2, 2}));
};

TEST_F(OneshotTest, BlockingReceiveEndsWithValueEndOrDeadline) {
  {
    auto [tx, rx] = make_oneshot<std::string>();
    std::thread t([tx = std::move(tx)]() mutable { EXPECT_TRUE(tx.send("content")); });
    auto got = rx.receive_blocking_until(Clock::now() + 5s);
    t.join();
    ASSERT_TRUE(std::holds_alternative<std::string>(got));
    EXPECT_EQ(std::get<std::string>(got), "content");
  }
  {
    auto [tx, rx] = make_oneshot<int>();
    tx = OneshotSender<int>();  // released without sending
    EXPECT_TRUE(std::holds_alternative<QueueEnded>(rx.receive_blocking_until(Clock::now() + 5s)));
  }
  {
    auto [tx, rx] = make_oneshot<int>();
    auto start = Clock::now();
    EXPECT_TRUE(std::holds_alternative<ReceiveTimedOut>(rx.receive_blocking_until(start + 30ms)));
    EXPECT_GE(Clock::now() - start, 30ms);
  }
}

TEST_F(OneshotTest, SendToAGoneReceiverIsDropped) {
  auto [tx, rx] = make_oneshot<int>();
  rx = OneshotReceiver<int>();
  EXPECT_FALSE(tx.send(1));
}

TEST_F(OneshotTest, SharedSenderDeliversOnlyTheFirstOfRacingCalls) {
  auto [tx, rx] = make_oneshot<int>();
  SharedOneshotSender<int> shared(std::move(tx));
  std::atomic<int> delivered{0};
  std::vector<std::thread> callers;
  for (int i = 1; i <= 8; ++i) {
    callers.emplace_back([shared, i, &delivered] {
      if (shared.send(i)) ++delivered;
    });
  }
  for (auto& t : callers) t.join();
  EXPECT_EQ(delivered.load(), 1);
  auto got = rx.receive_blocking_until(Clock::now() + 1s);
  ASSERT_TRUE(std::holds_alternative<int>(got));
  EXPECT_GE(std::get<int>(got), 1);
}

TEST_F(OneshotTest, SharedSenderReleasedUncalledEndsTheReceive) {
  auto [tx, rx] = make_oneshot<int>();
  { SharedOneshotSender<int> shared(std::move(tx)); }
  EXPECT_TRUE(std::holds_alternative<QueueEnded>(rx.receive_blocking_until(Clock::now() + 5s)));
}

TEST_F(OneshotTest, TaskReceiveWaitsWithoutBlockingAndKeepsALateValue) {
  rt->block_on([]() -> Task<void> {
    {
      auto [tx, rx] = make_oneshot<int>();
      std::thread t([tx = std::move(tx)]() mutable {
        std::this_thread::sleep_for(20ms);
        tx.send(7);
      });
      auto got = co_await rx.receive_until(Clock::now() + 5s);
      t.join();
      EXPECT_EQ(std::get<int>(got), 7);
    }
    {
      // The deadline passes first; a value sent afterwards is still there for the next wait.
      auto [tx, rx] = make_oneshot<int>();
      auto first = co_await rx.receive_until(Clock::now() + 20ms);
      EXPECT_TRUE(std::holds_alternative<ReceiveTimedOut>(first));
      EXPECT_TRUE(tx.send(9));
      auto second = co_await rx.receive_until(Clock::now() + 1s);
      EXPECT_EQ(std::get<int>(second), 9);
    }
    {
      auto [tx, rx] = make_oneshot<int>();
      tx = OneshotSender<int>();
      auto got = co_await rx.receive_until(Clock::now() + 5s);
      EXPECT_TRUE(std::holds_alternative<QueueEnded>(got));
    }
  }());
}

}  // namespace
}  // namespace vimo
