// What the running CPU offers beyond the x86-64 baseline the build targets, looked up once per
// process. Code built for a wider instruction set (`__attribute__((target(...)))`) runs only
// where these say so; VIMO_CPU_FEATURES_X86 tells whether the checks exist at all.
#pragma once

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#define VIMO_CPU_FEATURES_X86 1

namespace vimo {

inline bool cpu_has_ssse3() {
  static const bool supported = __builtin_cpu_supports("ssse3") != 0;
  return supported;
}

inline bool cpu_has_avx2() {
  static const bool supported = __builtin_cpu_supports("avx2") != 0;
  return supported;
}

}  // namespace vimo
#endif
