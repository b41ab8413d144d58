#include "src/platform/descriptor_limit.h"

#include <sys/resource.h>

namespace vimo::platform {

std::uint64_t open_file_limit() {
  struct rlimit current {};
  if (::getrlimit(RLIMIT_NOFILE, &current) != 0) return 0;
  return current.rlim_cur == RLIM_INFINITY ? UINT64_MAX : static_cast<std::uint64_t>(current.rlim_cur);
}

std::uint64_t raise_open_file_limit() {
  struct rlimit current {};
  if (::getrlimit(RLIMIT_NOFILE, &current) != 0) return 0;
  // A Mac refuses an unlimited soft limit and caps it at the kernel's per-process maximum.
  const rlim_t candidates[] = {current.rlim_max, 1'048'576, 65'536, 24'576, 10'240};
  for (const rlim_t wanted : candidates) {
    if (wanted == RLIM_INFINITY || wanted > current.rlim_max || wanted <= current.rlim_cur) continue;
    struct rlimit raised = current;
    raised.rlim_cur = wanted;
    if (::setrlimit(RLIMIT_NOFILE, &raised) == 0) break;
  }
  return open_file_limit();
}

}  // namespace vimo::platform
