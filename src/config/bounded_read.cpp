#include "src/config/bounded_read.h"

#include <unistd.h>

#include <cerrno>
#include <system_error>

namespace vimo {

Result<SecretBytes> read_at_most(int fd, std::size_t max_bytes) {
  SecretBytes text;
  unsigned char buf[4096];
  Status failed;
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      failed = AgentError::from_io(std::error_code(errno, std::generic_category()));
      break;
    }
    if (n == 0) break;
    if (text.size() + static_cast<std::size_t>(n) > max_bytes) {
      failed = error_fmt("larger than {} bytes", max_bytes);
      break;
    }
    text.insert(text.end(), buf, buf + n);
  }
  secure_zero(buf, sizeof buf);
  if (!failed.ok()) return std::move(failed).error();
  return text;
}

}  // namespace vimo
