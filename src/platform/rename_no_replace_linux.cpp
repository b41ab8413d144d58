#include <fcntl.h>
#include <stdio.h>
#include <unistd.h>

#include <cerrno>

#include "src/platform/rename_no_replace.h"

namespace vimo::platform {

std::error_code rename_no_replace_at(int dirfd, const char* from, const char* to) {
  auto last_error = [] { return std::error_code(errno, std::generic_category()); };
  if (::renameat2(dirfd, from, dirfd, to, RENAME_NOREPLACE) == 0) return {};
  if (errno != EINVAL && errno != ENOSYS) return last_error();
  if (::linkat(dirfd, from, dirfd, to, 0) != 0) return last_error();
  ::unlinkat(dirfd, from, 0);
  return {};
}

}  // namespace vimo::platform
