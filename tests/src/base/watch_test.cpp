#include "src/base/watch.h"

#include <gtest/gtest.h>

#include "src/base/async_sync.h"
#include "src/base/runtime.h"

namespace vimo {
namespace {

using namespace std::chrono_literals;

class WatchTest : public ::testing::Test {
 protected:
  std::unique_ptr<Runtime> rt = std::move(*Runtime::create({2, 2}));
};

TEST_F(WatchTest, InitialValueIsNotAChange) {
  auto [tx, rx] = make_watch<int>(5);
  EXPECT_FALSE(rx.has_changed());
  EXPECT_EQ(rx.borrow(), 5);
  rt->block_on([](WatchReceiver<int>& rx) -> Task<void> {
    auto ex = co_await boost::asio::this_coro::executor;
    auto waiting = TaskHandle::spawn(ex, [](WatchReceiver<int> rx) -> Task<void> { (void)co_await rx.changed(); }(rx));
    EXPECT_FALSE(co_await waiting.wait_for(30ms));
    waiting.abort();
    EXPECT_TRUE(co_await waiting.wait_for(1s));
  }(rx));
  // A receiver subscribed later has seen the value current then.
  tx.send(6);
  auto late = tx.subscribe();
  EXPECT_FALSE(late.has_changed());
  EXPECT_TRUE(rx.has_changed());
}

TEST_F(WatchTest, SendsBetweenWaitsCountAsOneChangeAndEveryReceiverWakes) {
  auto [tx, rx] = make_watch<int>(0);
  auto other = rx;
  rt->block_on([](WatchSender<int>& tx, WatchReceiver<int>& rx, WatchReceiver<int>& other) -> Task<void> {
    auto ex = co_await boost::asio::this_coro::executor;
    int other_saw = -1;
    auto waiting = TaskHandle::spawn(ex, [](WatchReceiver<int>& r, int& saw) -> Task<void> {
      if (co_await r.changed()) saw = r.borrow_and_update();
    }(other, other_saw));
    co_await sleep_for(20ms);
    tx.send(1);
    tx.send(2);
    EXPECT_TRUE(co_await rx.changed());
    EXPECT_EQ(rx.borrow_and_update(), 2);
    EXPECT_FALSE(rx.has_changed());
    EXPECT_TRUE(co_await waiting.wait_for(1s));
    EXPECT_GE(other_saw, 1);  // woken by the first send, it may read either value
  }(tx, rx, other));
}

TEST_F(WatchTest, ChangedEndsFalseOnceTheSenderIsGoneAndNothingUnseenIsLeft) {
  auto [tx, rx] = make_watch<int>(0);
  rt->block_on([](WatchSender<int>& tx, WatchReceiver<int>& rx) -> Task<void> {
    tx.send(3);
    tx.close();
    EXPECT_TRUE(co_await rx.changed());  // the last value is still delivered
    EXPECT_EQ(rx.borrow(), 3);
    EXPECT_FALSE(co_await rx.changed());
  }(tx, rx));
}

TEST_F(WatchTest, ASendWithNoReceiverLeftHandsTheValueBackAndKeepsTheCurrentOne) {
  auto [tx, rx] = make_watch<std::string>("first");
  std::optional<WatchReceiver<std::string>> copy(rx);
  EXPECT_EQ(tx.send("second"), std::nullopt);
  // Moved and assigned receivers count once each; the moved-from ones not at all.
  WatchReceiver<std::string> moved = std::move(rx);
  WatchReceiver<std::string> assigned;
  assigned = moved;
  moved = WatchReceiver<std::string>();
  EXPECT_EQ(tx.send("third"), std::nullopt);
  assigned = WatchReceiver<std::string>();
  EXPECT_EQ(tx.send("fourth"), std::nullopt);  // `copy` is still open
  EXPECT_EQ(copy->borrow(), "fourth");
  copy.reset();

  EXPECT_EQ(tx.send("fifth"), std::optional<std::string>("fifth"));
  EXPECT_EQ(tx.borrow(), "fourth");
  // A receiver made later opens the channel again.
  auto late = tx.subscribe();
  EXPECT_EQ(tx.send("sixth"), std::nullopt);
  EXPECT_TRUE(late.has_changed());
  EXPECT_EQ(late.borrow(), "sixth");
}

}  // namespace
}  // namespace vimo
