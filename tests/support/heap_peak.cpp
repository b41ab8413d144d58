#include "tests/support/heap_peak.h"

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <fstream>
#include <string>
#include <string_view>

#if defined(__SANITIZE_ADDRESS__)
extern "C" int __sanitizer_install_malloc_and_free_hooks(void (*)(const volatile void*, std::size_t),
                                                         void (*)(const volatile void*));
extern "C" std::size_t __sanitizer_get_allocated_size(const volatile void*);
#endif

namespace vimo::testing {

namespace {

#if defined(__SANITIZE_ADDRESS__)
std::atomic<bool> g_counting{false};
std::atomic<std::int64_t> g_live{0};
std::atomic<std::int64_t> g_peak{0};

void count_malloc(const volatile void*, std::size_t n) {
  if (!g_counting.load(std::memory_order_relaxed)) return;
  const auto size = static_cast<std::int64_t>(n);
  const std::int64_t live = g_live.fetch_add(size) + size;
  std::int64_t peak = g_peak.load();
  while (live > peak && !g_peak.compare_exchange_weak(peak, live)) {
  }
}

void count_free(const volatile void* p) {
  if (!g_counting.load(std::memory_order_relaxed) || p == nullptr) return;
  g_live.fetch_sub(static_cast<std::int64_t>(__sanitizer_get_allocated_size(p)));
}
#else
std::uint64_t status_bytes(std::string_view key) {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.starts_with(key)) return std::stoull(line.substr(key.size())) * 1024;
  }
  return 0;
}
#endif

}  // namespace

std::uint64_t peak_memory_growth(const std::function<void()>& call) {
#if defined(__SANITIZE_ADDRESS__)
  static const bool installed = __sanitizer_install_malloc_and_free_hooks(count_malloc, count_free) != 0;
  if (!installed) return UINT64_MAX;
  g_live = 0;
  g_peak = 0;
  g_counting = true;
  call();
  g_counting = false;
  return static_cast<std::uint64_t>(std::max<std::int64_t>(g_peak.load(), 0));
#else
  const std::uint64_t before = status_bytes("VmRSS:");
  {
    std::ofstream reset("/proc/self/clear_refs");
    reset << "5";
  }
  call();
  const std::uint64_t peak = status_bytes("VmHWM:");
  return peak - std::min(peak, before);
#endif
}

}  // namespace vimo::testing
