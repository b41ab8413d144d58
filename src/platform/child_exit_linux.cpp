#include <poll.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "src/platform/child_exit.h"

namespace vimo::platform {

Result<UniqueFd> watch_child_exit(pid_t pid) {
  // A process descriptor is close-on-exec from the start.
  UniqueFd fd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
  if (!fd) return AgentError::from_errno(errno).context("watching the child process for its end");
  return fd;
}

Result<bool> wait_child_exit_until(const UniqueFd& watch, std::chrono::steady_clock::time_point deadline) {
  for (;;) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
    const int timeout = static_cast<int>(std::clamp<decltype(left)>(left, 0, 60'000));
    pollfd p{watch.get(), POLLIN, 0};
    const int ready = ::poll(&p, 1, timeout);
    if (ready > 0) return true;
    if (ready < 0 && errno != EINTR) return AgentError::from_errno(errno);
    if (ready == 0 && left <= 60'000) return false;
  }
}

}  // namespace vimo::platform
