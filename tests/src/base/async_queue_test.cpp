#include "src/base/async_queue.h"

#include <gtest/gtest.h>

#include "src/base/async_sync.h"
#include "src/base/runtime.h"

namespace vimo {
namespace {

using namespace std::chrono_literals;

class AsyncQueueTest : public ::testing::Test {
 protected:
  std::unique_ptr<Runtime> rt = std::move(*Runtime::create({2, 2}));
};

TEST_F(AsyncQueueTest, FullQueueMakesSendersWaitAndLosesNothing) {
  rt->block_on([]() -> Task<void> {
    auto [tx, rx] = make_queue<int>(64);
    for (int i = 0; i < 64; ++i) EXPECT_TRUE((co_await tx.send(i)).ok());
    EXPECT_FALSE(tx.try_send(64).ok());
    // The 65th send waits until one message is taken.
    auto sender = tx;
    auto waiting = TaskHandle::spawn(co_await boost::asio::this_coro::executor, [](QueueSender<int> s) -> Task<void> {
      EXPECT_TRUE((co_await s.send(64)).ok());
    }(std::move(sender)));
    EXPECT_FALSE(co_await waiting.wait_for(30ms));
    EXPECT_EQ(*co_await rx.receive(), 0);
    EXPECT_TRUE(co_await waiting.wait_for(2s));
    for (int i = 1; i <= 64; ++i) EXPECT_EQ(*co_await rx.receive(), i);
    co_return;
  }());
}

TEST_F(AsyncQueueTest, ClosingEachSide) {
  rt->block_on([]() -> Task<void> {
    {
      // Receiver gone: every send fails at once and gives its message back.
      auto [tx, rx] = make_queue<std::string>(4);
      rx.reset();
      std::string lost = "lost";
      auto r = co_await tx.send(std::move(lost));
      EXPECT_FALSE(r.ok());
      EXPECT_EQ(r.refused.value_or(""), "lost");
      EXPECT_FALSE(tx.is_open());
    }
    {
      // Senders gone: the queued messages are still taken, then the end shows.
      auto [tx, rx] = make_queue<int>(4);
      auto clone = tx;
      EXPECT_TRUE((co_await tx.send(1)).ok());
      tx.reset();
      EXPECT_TRUE((co_await clone.send(2)).ok());
      clone.reset();
      EXPECT_EQ(*co_await rx.receive(), 1);
      EXPECT_EQ(*co_await rx.receive(), 2);
      EXPECT_FALSE((co_await rx.receive()).has_value());
    }
  }());
}

// A send whose deadline comes first gives its item back, so that the caller may send it again
// without having kept a copy.
TEST_F(AsyncQueueTest, ASendPastItsDeadlineGivesTheItemBack) {
  rt->block_on([]() -> Task<void> {
    auto [tx, rx] = make_queue<std::unique_ptr<std::string>>(1);
    EXPECT_TRUE((co_await tx.send(std::make_unique<std::string>("first"))).ok());
    auto late =
        co_await send_until(tx, std::make_unique<std::string>("second"), std::chrono::steady_clock::now() + 30ms);
    EXPECT_FALSE(late.ended);
    EXPECT_TRUE(late.refused && *late.refused);
    if (!late.refused || !*late.refused) co_return;
    EXPECT_EQ(**late.refused, "second");
    EXPECT_EQ(**co_await rx.receive(), "first");
    auto again = co_await send_until(tx, std::move(*late.refused), std::chrono::steady_clock::now() + 10s);
    EXPECT_TRUE(again.ended);
    EXPECT_FALSE(again.refused);
    EXPECT_EQ(**co_await rx.receive(), "second");
  }());
}

TEST_F(AsyncQueueTest, WaitsWithALimitAndLocks) {
  rt->block_on([]() -> Task<void> {
    auto [tx, rx] = make_queue<int>(1);
    EXPECT_TRUE(co_await send_within(tx, 1, 1s));
    const auto t0 = std::chrono::steady_clock::now();
    EXPECT_FALSE(co_await send_within(tx, 2, 40ms));  // full: dropped after the limit
    EXPECT_GE(std::chrono::steady_clock::now() - t0, 40ms);
    EXPECT_EQ(*co_await rx.receive(), 1);
    EXPECT_FALSE(rx.try_receive().has_value());

    Locked<int> value;
    TaskHandle contender;
    {
      auto guard = co_await value.lock();
      contender = TaskHandle::spawn(co_await boost::asio::this_coro::executor,
                                    [](Locked<int>& v) -> Task<void> { *(co_await v.lock()) += 1; }(value));
      EXPECT_FALSE(co_await contender.wait_for(30ms));
      *guard = 41;
    }
    EXPECT_TRUE(co_await contender.wait_for(2s));
    EXPECT_EQ(*(co_await value.lock()), 42);
  }());
}

TEST_F(AsyncQueueTest, ReceiveUntilGivesAnItemTheDeadlineOrTheEnd) {
  rt->block_on([]() -> Task<void> {
    using Clock = std::chrono::steady_clock;
    auto [tx, rx] = make_queue<int>(4);
    EXPECT_TRUE(tx.try_send(1).ok());
    // Queued: given at once, even with the deadline already past.
    auto queued = co_await receive_until(rx, Clock::now() - 1s);
    EXPECT_EQ(std::get<int>(queued), 1);

    // Nothing comes: the deadline, and the wait took nothing from the queue.
    const auto t0 = Clock::now();
    auto timed_out = co_await receive_until(rx, t0 + 30ms);
    EXPECT_TRUE(std::holds_alternative<ReceiveTimedOut>(timed_out));
    EXPECT_GE(Clock::now() - t0, 30ms);
    EXPECT_TRUE(tx.try_send(2).ok());
    EXPECT_EQ(rx.try_receive(), 2);

    // Sent while waiting: given before the deadline.
    auto sender = tx;
    auto late = TaskHandle::spawn(co_await boost::asio::this_coro::executor, [](QueueSender<int> s) -> Task<void> {
      co_await sleep_for(20ms);
      EXPECT_TRUE((co_await s.send(3)).ok());
    }(std::move(sender)));
    auto arrived = co_await receive_until(rx, Clock::now() + 10s);
    EXPECT_EQ(std::get<int>(arrived), 3);
    co_await late.wait();

    // Every sender gone and nothing left: the end, long before the deadline.
    tx.reset();
    auto ended = co_await receive_until(rx, Clock::now() + 10s);
    EXPECT_TRUE(std::holds_alternative<QueueEnded>(ended));
  }());
}

TEST_F(AsyncQueueTest, AbortedTaskEnds) {
  rt->block_on([]() -> Task<void> {
    auto task =
        TaskHandle::spawn(co_await boost::asio::this_coro::executor, []() -> Task<void> { co_await sleep_for(1h); }());
    EXPECT_FALSE(co_await task.wait_for(20ms));
    task.abort();
    EXPECT_TRUE(co_await task.wait_for(2s));
  }());
}

}  // namespace
}  // namespace vimo
