#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "src/platform/pipe.h"

namespace vimo {

Result<Pipe> make_pipe() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return AgentError::from_errno(errno);
  return Pipe{UniqueFd(fds[0]), UniqueFd(fds[1])};
}

}  // namespace vimo
