// The socket budget shared by a session's discovery jobs: never more slots out than it has, a
// waiter proceeds once one comes back, and its size follows the descriptor limit.
#include "src/inventory/network_discovery_sockets.h"

#include <chrono>
#include <future>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/block.h"

namespace vimo::inventory {
namespace {

using namespace std::chrono_literals;

TEST(SocketBudget, SizeFollowsTheDescriptorLimit) {
  const std::pair<std::uint64_t, std::size_t> cases[] = {
      {256, 64}, {0, 16}, {40, 16}, {10'240, 1024}, {1'048'576, 1024}, {UINT64_MAX, 1024},
  };
  for (const auto& [limit, slots] : cases) EXPECT_EQ(SocketBudget::slots_for_limit(limit), slots) << limit;
}

Task<std::vector<SocketBudget::Slot>> take(SocketBudget& budget, int n) {
  std::vector<SocketBudget::Slot> slots;
  for (int i = 0; i < n; ++i) slots.push_back(co_await budget.acquire());
  co_return slots;
}

TEST(SocketBudget, AWaiterProceedsOnlyOnceASlotComesBack) {
  auto rt = std::move(*Runtime::create({2, 1}));
  SocketBudget budget(3);
  auto held = testing::block(*rt, take(budget, 3));
  auto waiting = testing::start_task(*rt, take(budget, 1));
  // The fourth is held back while three are out.
  EXPECT_EQ(waiting.wait_for(200ms), std::future_status::timeout);
  held[1].release();
  ASSERT_EQ(waiting.wait_for(30s), std::future_status::ready);
  auto fourth = waiting.get();
  EXPECT_EQ(fourth.size(), 1u);
  // Moving a slot moves its ownership; dropping all gives every one back.
  SocketBudget::Slot moved = std::move(held[0]);
  held.clear();
  fourth.clear();
  moved.release();
  auto again = testing::start_task(*rt, take(budget, 3));
  ASSERT_EQ(again.wait_for(30s), std::future_status::ready);
  rt->shutdown();
}

}  // namespace
}  // namespace vimo::inventory
