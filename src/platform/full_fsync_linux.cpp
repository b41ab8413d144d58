#include <unistd.h>

#include <cerrno>

#include "src/platform/full_fsync.h"

namespace vimo::platform {

std::error_code full_fsync(int fd) {
  while (::fsync(fd) != 0) {
    if (errno != EINTR) return {errno, std::generic_category()};
  }
  return {};
}

}  // namespace vimo::platform
