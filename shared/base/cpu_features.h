// What the running CPU offers beyond the x86-64 baseline the build targets, looked up once per
// process. Code built for a wider instruction set (`__attribute__((target(...)))`) runs only
// where these say so; VIMO_CPU_FEATURES_X86 tells whether the checks exist at all.
#pragma once

#include <cstdlib>
#include <cstring>

namespace vimo {

// Whether the process runs the portable forms of the code that has vector forms, as a CPU
// without vector extensions would (arm64 runs them anyway): VIMO_PORTABLE_SIMD=1 in the
// environment, read once, at the first use. The tests run the vector code's tests both ways
// with it, so the portable forms are tested on a machine that has the extensions too.
inline bool portable_simd_forced() {
  static const bool forced = [] {
    const char* value = std::getenv("VIMO_PORTABLE_SIMD");
    return value != nullptr && std::strcmp(value, "1") == 0;
  }();
  return forced;
}

}  // namespace vimo

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#define VIMO_CPU_FEATURES_X86 1

namespace vimo {

inline bool cpu_has_ssse3() {
  static const bool supported = !portable_simd_forced() && __builtin_cpu_supports("ssse3") != 0;
  return supported;
}

inline bool cpu_has_avx2() {
  static const bool supported = !portable_simd_forced() && __builtin_cpu_supports("avx2") != 0;
  return supported;
}

}  // namespace vimo
#endif
