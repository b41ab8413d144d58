#include "src/base/trusted_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <memory>

#include <fmt/format.h>

namespace vimo {

namespace {

AgentError untrusted(const std::filesystem::path& path, std::string_view reason) {
  return error_fmt("{} is {}", path.string(), reason);
}

}  // namespace

std::optional<std::string_view> untrusted_file_reason(const struct stat& st, bool as_root) {
  if (!S_ISREG(st.st_mode)) return "not a regular file";
  if (as_root && st.st_uid != 0) return "not owned by root";
  if ((st.st_mode & 0022) != 0) return "writable by group or others";
  return std::nullopt;
}

std::optional<std::string_view> untrusted_directory_reason(const struct stat& st) {
  if (st.st_uid != 0) return "not owned by root";
  if ((st.st_mode & 0022) != 0 && (st.st_mode & S_ISVTX) == 0) return "writable by group or others";
  return std::nullopt;
}

Result<UniqueFd> open_root_trusted_file(const std::filesystem::path& path) {
  if (path.empty()) return AgentError::from_errno(ENOENT);
  std::unique_ptr<char, decltype(&std::free)> real(::realpath(path.c_str(), nullptr), &std::free);
  if (!real) return AgentError::from_errno(errno);
  const std::filesystem::path resolved(real.get());

  UniqueFd dir(::open("/", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dir) return AgentError::from_errno(errno);
  std::filesystem::path walked("/");
  std::filesystem::path name;
  for (auto it = resolved.begin(); it != resolved.end(); ++it) {
    if (it->empty() || *it == "/") continue;
    struct stat st {};
    if (::fstat(dir.get(), &st) != 0) return AgentError::from_errno(errno);
    if (auto reason = untrusted_directory_reason(st)) return untrusted(walked, *reason);
    if (std::next(it) == resolved.end()) {
      name = *it;
      break;
    }
    UniqueFd next(::openat(dir.get(), it->c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!next) return AgentError::from_errno(errno);
    dir = std::move(next);
    walked /= *it;
  }
  if (name.empty()) return AgentError::from_errno(EISDIR);  // "/" itself
  UniqueFd fd(::openat(dir.get(), name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (!fd) return AgentError::from_errno(errno);
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return AgentError::from_errno(errno);
  // What kind of file it must be is the caller's to say.
  if (st.st_uid != 0) return untrusted(resolved, "not owned by root");
  if ((st.st_mode & 0022) != 0) return untrusted(resolved, "writable by group or others");
  return fd;
}

}  // namespace vimo
