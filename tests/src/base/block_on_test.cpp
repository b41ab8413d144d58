#include "src/base/block_on.h"

#include <stdexcept>

#include <gtest/gtest.h>

#include "src/base/async_sync.h"
#include "src/base/runtime.h"

namespace vimo {
namespace {

using namespace std::chrono_literals;

Task<int> slow_answer() {
  co_await sleep_for(10ms);
  co_return 42;
}

Task<void> failing() {
  co_await sleep_for(1ms);
  throw std::runtime_error("task failed");
}

TEST(BlockOnTest, RunsTheTaskToItsEndFromABlockingThread) {
  auto rt = std::move(*Runtime::create({1, 2}));
  auto ex = rt->executor();
  int got = rt->block_on(spawn_blocking(rt->blocking_pool(), [ex] {
    auto task = slow_answer();
    return block_on(ex, std::move(task));
  }));
  EXPECT_EQ(got, 42);
  auto bad = failing();
  EXPECT_THROW(block_on(ex, std::move(bad)), std::runtime_error);
}

}  // namespace
}  // namespace vimo
