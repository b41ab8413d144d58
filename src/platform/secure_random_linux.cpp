#include <sys/random.h>

#include <cerrno>

#include "src/platform/secure_random.h"

namespace vimo::platform {

std::error_code secure_random_bytes(void* out, std::size_t size) {
  auto* next = static_cast<unsigned char*>(out);
  while (size > 0) {
    const ssize_t n = ::getrandom(next, size, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return {n < 0 ? errno : EIO, std::generic_category()};
    next += n;
    size -= static_cast<std::size_t>(n);
  }
  return {};
}

}  // namespace vimo::platform
