#include "shared/base/secret_string.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace vimo {
namespace {

// Records the bytes of every block as it is handed back.
std::vector<std::string>* g_released = nullptr;

template <typename T>
struct RecordingAllocator : std::allocator<T> {
  using value_type = T;
  template <typename U>
  struct rebind {
    using other = RecordingAllocator<U>;
  };
  RecordingAllocator() = default;
  template <typename U>
  RecordingAllocator(const RecordingAllocator<U>&) {}  // NOLINT
  void deallocate(T* p, std::size_t n) {
    if (g_released != nullptr) {
      g_released->emplace_back(reinterpret_cast<const char*>(p), n * sizeof(T));
    }
    std::allocator<T>::deallocate(p, n);
  }
};

TEST(SecretMemory, EveryReleasedBlockIsZeroedOverItsWholeCapacity) {
  std::vector<std::string> released;
  g_released = &released;
  {
    std::vector<char, ZeroingAllocator<char, RecordingAllocator<char>>> secret;
    secret.reserve(64);
    for (char c : std::string("hunter2")) secret.push_back(c);
    secret.assign(100, 'x');  // grows: the first block is released
  }
  g_released = nullptr;
  ASSERT_EQ(released.size(), 2u);
  EXPECT_EQ(released[0], std::string(64, '\0'));
  EXPECT_EQ(released[1].size(), 100u);
  EXPECT_EQ(released[1], std::string(100, '\0'));
}

TEST(SecretString, CopiesMovesAndCompares) {
  SecretString a("token");
  SecretString b = a;
  EXPECT_EQ(a, b);
  EXPECT_EQ(b.view(), "token");
  SecretString c = std::move(a);
  EXPECT_TRUE(a.empty());  // NOLINT(bugprone-use-after-move)
  EXPECT_EQ(c.view(), "token");
  c.assign("other");
  EXPECT_FALSE(c == b);
  EXPECT_FALSE(SecretString("tok") == SecretString("token"));
  EXPECT_EQ(SecretString(), SecretString(""));
}

}  // namespace
}  // namespace vimo
