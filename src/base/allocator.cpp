#include "src/base/allocator.h"

#if defined(__GLIBC__)
#include <malloc.h>
#endif

namespace vimo {

void configure_allocator() {
#if defined(__GLIBC__)
  // Setting the mapping threshold also stops both thresholds from moving.
  (void)::mallopt(M_MMAP_THRESHOLD, static_cast<int>(kMappedBlockBytes));
  (void)::mallopt(M_ARENA_MAX, kMaxArenas);
#endif
}

}  // namespace vimo
