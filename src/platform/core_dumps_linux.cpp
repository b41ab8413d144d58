#include <sys/prctl.h>
#include <sys/resource.h>

#include <cerrno>
#include <system_error>

#include "src/platform/core_dumps.h"

namespace vimo::platform {

Status disable_core_dumps() {
  const rlimit none{0, 0};
  if (::setrlimit(RLIMIT_CORE, &none) != 0) {
    return AgentError::from_io(std::error_code(errno, std::generic_category())).context("disabling core dumps");
  }
  // Also covers a core pattern that pipes to a handler, which the size limit does not stop.
  if (::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0) != 0) {
    return AgentError::from_io(std::error_code(errno, std::generic_category()))
        .context("marking the process as not dumpable");
  }
  return {};
}

}  // namespace vimo::platform
