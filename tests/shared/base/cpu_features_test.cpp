#include "shared/base/cpu_features.h"

#include <cstdlib>
#include <string_view>

#include <gtest/gtest.h>

namespace vimo {
namespace {

// The suite runs a second time with VIMO_PORTABLE_SIMD=1: that run must really leave the vector
// forms aside, or it tests them twice and the portable forms never.
TEST(PortableSimd, TheSwitchTurnsEveryVectorExtensionOff) {
  const char* value = std::getenv("VIMO_PORTABLE_SIMD");
  const bool asked = value != nullptr && std::string_view(value) == "1";
  EXPECT_EQ(portable_simd_forced(), asked);
#if defined(VIMO_CPU_FEATURES_X86)
  if (asked) {
    EXPECT_FALSE(cpu_has_avx2());
    EXPECT_FALSE(cpu_has_ssse3());
  } else {
    EXPECT_EQ(cpu_has_avx2(), __builtin_cpu_supports("avx2") != 0);
    EXPECT_EQ(cpu_has_ssse3(), __builtin_cpu_supports("ssse3") != 0);
  }
#endif
}

}  // namespace
}  // namespace vimo
