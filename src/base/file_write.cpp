#include "src/base/file_write.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include <fmt/format.h>

#include "src/base/unique_fd.h"

namespace vimo {

namespace {

// EIO under a category of its own: the same number and text, told apart by its category.
class NoProgressCategory final : public std::error_category {
 public:
  const char* name() const noexcept override { return "write made no progress"; }
  std::string message(int value) const override { return std::generic_category().message(value); }
  std::error_condition default_error_condition(int value) const noexcept override {
    return std::generic_category().default_error_condition(value);
  }
};

}  // namespace

std::error_code write_made_no_progress() {
  static const NoProgressCategory category;
  return {EIO, category};
}

std::error_code write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return {errno, std::generic_category()};
    if (n == 0) return write_made_no_progress();
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

std::error_code write_all_until(int fd, std::string_view bytes, std::chrono::steady_clock::time_point deadline) {
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0 || ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) < 0) return {errno, std::generic_category()};
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n > 0) {
      bytes.remove_prefix(static_cast<std::size_t>(n));
      continue;
    }
    if (n == 0) return write_made_no_progress();
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return {errno, std::generic_category()};
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return {ETIMEDOUT, std::generic_category()};
    pollfd ready{fd, POLLOUT, 0};
    if (::poll(&ready, 1, static_cast<int>(std::min<std::chrono::milliseconds::rep>(left.count(), 60'000))) < 0 &&
        errno != EINTR) {
      return {errno, std::generic_category()};
    }
  }
  return {};
}

std::error_code write_whole_file(const std::filesystem::path& path, std::string_view bytes, int open_flags,
                                 mode_t mode) {
  UniqueFd fd(::open(path.c_str(), open_flags | O_WRONLY | O_CLOEXEC, mode));
  if (!fd) return {errno, std::generic_category()};
  if (auto ec = write_all(fd.get(), bytes)) return ec;
  if (::close(fd.release()) != 0) return {errno, std::generic_category()};
  return {};
}

Result<SecretBytes> read_whole_file(int fd) {
  SecretBytes text;
  unsigned char buf[4096];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      const std::error_code ec(errno, std::generic_category());
      secure_zero(buf, sizeof buf);
      return AgentError::from_io(ec);
    }
    if (n == 0) break;
    text.insert(text.end(), buf, buf + n);
  }
  secure_zero(buf, sizeof buf);
  return text;
}

Status make_executable(const std::filesystem::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    return AgentError::from_errno(errno).context(fmt::format("stat staged artifact {}", path.string()));
  }
  while (::chmod(path.c_str(), 0755) != 0) {
    if (errno == EINTR) continue;
    return AgentError::from_errno(errno).context(fmt::format("chmod +x {}", path.string()));
  }
  return {};
}

}  // namespace vimo
