// The frame pool across changes of the stream's frame size: what it keeps, and that it keeps
// pooling at the new size.
#include "src/platform/macos/frame_slot.h"

#include <cstddef>
#include <memory>
#include <set>
#include <vector>

#include <gtest/gtest.h>

namespace vimo::platform {
namespace {

constexpr std::size_t k4K = 3840 * 2160 * 4;
constexpr std::size_t k1080p = 1920 * 1080 * 4;
constexpr std::size_t k720p = 1280 * 720 * 4;

// `frames` frames of `size` bytes, `held` of them alive at once, as a pipeline holds them.
// Returns the distinct blocks the frames used.
std::set<const void*> run_frames(const std::shared_ptr<FramePool>& pool, std::size_t size, int frames, int held) {
  std::set<const void*> blocks;
  std::vector<FrameBytes> alive;
  for (int i = 0; i < frames; ++i) {
    FrameBytes frame(pool, size);
    blocks.insert(frame.data());
    alive.push_back(std::move(frame));
    if (alive.size() > static_cast<std::size_t>(held)) alive.erase(alive.begin());
  }
  return blocks;
}

TEST(FramePool, AResizeLetsGoOfTheOldSizeAndPoolsTheNewOne) {
  struct Case {
    const char* name;
    std::vector<std::size_t> sizes;  // the stream's sizes, one after the other
  };
  const Case cases[] = {
      {"4K then 1080p", {k4K, k1080p}},
      {"1080p then 4K", {k1080p, k4K}},
      {"4K, 720p, back to 4K", {k4K, k720p, k4K}},
      {"three sizes", {k720p, k1080p, k4K, k1080p}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto pool = std::make_shared<FramePool>();
    for (std::size_t size : c.sizes) {
      // Four frames alive at once fill what the pool keeps; the frames after them reuse it.
      run_frames(pool, size, 4, 4);
      EXPECT_EQ(pool->kept_bytes(), 4 * size);
      const std::set<const void*> blocks = run_frames(pool, size, 100, 4);
      EXPECT_LE(blocks.size(), 5u) << "the pool stopped pooling at " << size << " bytes";
      EXPECT_EQ(pool->kept_bytes(), 4 * size) << "the pool keeps memory of another size";
    }
  }
}

TEST(FramePool, TheFirstFrameOfANewSizeFreesWhatWasKept) {
  auto pool = std::make_shared<FramePool>();
  run_frames(pool, k4K, 4, 4);
  ASSERT_EQ(pool->kept_bytes(), 4 * k4K);
  {
    FrameBytes first(pool, k1080p);
    EXPECT_EQ(pool->kept_bytes(), 0u);
  }
  EXPECT_EQ(pool->kept_bytes(), k1080p);
  // A frame of the old size still in use when the size changes goes back to the system.
  FrameBytes late(pool, k720p);
  {
    FrameBytes old(pool, k1080p);
    FrameBytes now(pool, k720p);
  }
  EXPECT_EQ(pool->kept_bytes(), k720p);
}

}  // namespace
}  // namespace vimo::platform
