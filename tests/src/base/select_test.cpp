#include "src/base/select.h"

#include <gtest/gtest.h>

#include "src/base/async_queue.h"
#include "src/base/async_sync.h"
#include "src/base/runtime.h"

namespace vimo {
namespace {

using namespace std::chrono_literals;

class SelectTest : public ::testing::Test {
 protected:
  std::unique_ptr<Runtime> rt = std::move(*Runtime::create({2, 2}));
};

Task<int> after(std::chrono::milliseconds d, int v) {
  co_await sleep_for(d);
  co_return v;
}

TEST_F(SelectTest, TheFirstToEndWinsAndTheOtherIsCancelled) {
  rt->block_on([]() -> Task<void> {
    auto fast = after(5ms, 1);
    Task<void> slow = sleep_for(10s);
    auto start = std::chrono::steady_clock::now();
    auto got = co_await select_either(slow, fast);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
    EXPECT_EQ(got.index, 1u);
    EXPECT_EQ(got.second, 1);
    EXPECT_FALSE(got.first.has_value());
  }());
}

TEST_F(SelectTest, BothReadyPicksEachSideSometimesAndLosesNoItem) {
  rt->block_on([]() -> Task<void> {
    auto [atx, arx] = make_queue<int>(64);
    auto [btx, brx] = make_queue<int>(64);
    int wins[2] = {0, 0};
    int taken = 0;
    for (int i = 0; i < 40; ++i) {
      EXPECT_TRUE(atx.try_send(i).ok());
      EXPECT_TRUE(btx.try_send(i).ok());
      auto a = arx.receive();
      auto b = brx.receive();
      auto got = co_await select_either(a, b);
      ++wins[got.index];
      taken += (got.first ? 1 : 0) + (got.second ? 1 : 0);
      // Whatever the loser did not take is still queued.
      taken += static_cast<int>(arx.size() + brx.size());
      while (arx.try_receive()) {
      }
      while (brx.try_receive()) {
      }
    }
    EXPECT_GT(wins[0], 0);
    EXPECT_GT(wins[1], 0);
    EXPECT_EQ(taken, 80);
  }());
}

TEST_F(SelectTest, ALoserCancelledAsItsOwnStrandWaitEndsLosesNoItem) {
  // The loser's timed wait runs on a strand of its own and ends at once (its item is there): the
  // cancellation from the winner crosses that end, many times over, and nothing is freed under it.
  rt->block_on([]() -> Task<void> {
    auto [atx, arx] = make_queue<int>(4);
    auto [btx, brx] = make_queue<int>(4);
    int taken = 0;
    for (int i = 0; i < 2000; ++i) {
      EXPECT_TRUE(atx.try_send(i).ok());
      EXPECT_TRUE(btx.try_send(i).ok());
      auto a = receive_until(arx, std::chrono::steady_clock::now() + 1h);
      auto b = brx.receive();
      auto got = co_await select_either(a, b);
      if (got.first && std::holds_alternative<int>(*got.first)) ++taken;
      taken += (got.second ? 1 : 0) + static_cast<int>(arx.size() + brx.size());
      while (arx.try_receive()) {
      }
      while (brx.try_receive()) {
      }
    }
    EXPECT_EQ(taken, 4000);
  }());
}

TEST_F(SelectTest, TheWinnersExceptionIsThrown) {
  rt->block_on([]() -> Task<void> {
    auto boom = []() -> Task<int> {
      co_await sleep_for(1ms);
      throw std::runtime_error("boom");
    }();
    Task<void> slow = sleep_for(10s);
    bool thrown = false;
    try {
      (void)co_await select_either(boom, slow);
    } catch (const std::runtime_error&) {
      thrown = true;
    }
    EXPECT_TRUE(thrown);
  }());
}

}  // namespace
}  // namespace vimo
