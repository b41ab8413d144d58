#include "src/helpers/adhoc_banner.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>
#include <system_error>

#include <fmt/format.h>

#include "src/base/error.h"
#include "src/base/random_uuid.h"
#include "src/base/unique_fd.h"
#include "src/logging/logging.h"

namespace vimo::adhoc {
namespace {

constexpr std::string_view kLogTarget = "vimo_agent::adhoc_banner";
// More than any record the service writes; a bigger file is not one.
constexpr std::size_t kSessionFileLimit = 64 * 1024;

// Serialises set and clear, so that a clear's read, compare and write is one step.
std::mutex& adhoc_info_lock() {
  static std::mutex m;
  return m;
}

void chmod_retrying(const std::filesystem::path& path, mode_t mode) {
  while (::chmod(path.c_str(), mode) != 0 && errno == EINTR) {
  }
}

Status write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return AgentError::from_errno(errno);
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

// Writes `bytes` to a fresh temporary file beside `target` (never an existing file or link) with
// mode 0644 and renames it over `target`, replacing whatever was there. The temporary file is gone
// on failure.
Status replace_file(const std::filesystem::path& target, std::string_view bytes) {
  VIMO_TRY(std::string hex, random_uuid_hex());
  std::filesystem::path tmp = target;
  tmp.replace_extension("tmp." + hyphenated_uuid(hex));
  UniqueFd fd(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644));
  if (!fd.valid()) return AgentError::from_errno(errno).context(fmt::format("creating {}", tmp.string()));
  Status written = write_all(fd.get(), bytes);
  if (written.ok()) {
    while (::fchmod(fd.get(), 0644) != 0) {
      if (errno != EINTR) {
        written = AgentError::from_errno(errno);
        break;
      }
    }
  }
  fd.reset();
  if (written.ok() && ::rename(tmp.c_str(), target.c_str()) != 0) written = AgentError::from_errno(errno);
  if (!written.ok()) {
    ::unlink(tmp.c_str());
    return std::move(written).error().context(fmt::format("writing {}", target.string()));
  }
  return {};
}

std::chrono::system_clock::time_point modified_at(const struct stat& st) {
  return std::chrono::system_clock::time_point(std::chrono::duration_cast<std::chrono::system_clock::duration>(
      std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
}

}  // namespace

std::optional<std::string> read_regular_file(const std::filesystem::path& path, std::size_t limit, bool follow_link) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | (follow_link ? 0 : O_NOFOLLOW)));
  if (!fd.valid()) return std::nullopt;
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  std::string text;
  char buf[8192];
  for (;;) {
    ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::nullopt;
    if (n == 0) break;
    text.append(buf, static_cast<std::size_t>(n));
    if (text.size() > limit) return std::nullopt;
  }
  return text;
}

void prepare_adhoc_dir(const AdhocPaths& paths) {
  std::error_code ec;
  std::filesystem::create_directories(paths.dir, ec);
  if (ec || !std::filesystem::is_directory(paths.dir, ec)) return;
  chmod_retrying(paths.dir, 0700);
  ::unlink(paths.session_file().c_str());
  ::unlink(paths.exit_file().c_str());
  ::unlink(paths.end_file().c_str());
  write_adhoc_session_info(AdHocSessionInfo{}, paths);
  // Created empty (and through a fresh file, like every write of the service here).
  [[maybe_unused]] Status exit_file = replace_file(paths.exit_file(), "");
  chmod_retrying(paths.dir, 01777);
}

void write_adhoc_session_info(const AdHocSessionInfo& info, const AdhocPaths& paths) {
  std::string text;
  text.reserve(128);
  text = adhoc_session_info_text(info);
  std::error_code ec;
  std::filesystem::create_directories(paths.dir, ec);
  Status written = replace_file(paths.session_file(), text);
  if (!written.ok()) {
    VIMO_DEBUG(kLogTarget, "failed to write ad-hoc session info (non-fatal)", log::error_field(written.error()));
  }
}

std::optional<AdHocSessionInfo> read_adhoc_session_info(const AdhocPaths& paths) {
  auto text = read_regular_file(paths.session_file(), kSessionFileLimit, false);
  if (!text) return std::nullopt;
  auto parsed = parse_adhoc_session_info(*text);
  if (!parsed.ok()) return std::nullopt;
  return std::move(*parsed);
}

void set_adhoc_session_info(const std::string& session_id, const std::string& operator_name, const AdhocPaths& paths) {
  std::lock_guard lock(adhoc_info_lock());
  write_adhoc_session_info(AdHocSessionInfo{session_id, operator_name}, paths);
}

void clear_adhoc_session_info(const std::optional<std::string>& session_id, const AdhocPaths& paths) {
  std::lock_guard lock(adhoc_info_lock());
  if (session_id) {
    auto current = read_adhoc_session_info(paths);
    if (current && current->session_id && *current->session_id != *session_id) return;
  }
  write_adhoc_session_info(AdHocSessionInfo{}, paths);
}

void signal_adhoc_banner_exit(const AdhocPaths& paths) {
  [[maybe_unused]] Status written = replace_file(paths.exit_file(), "exit");
}

bool adhoc_banner_exit_signalled(const AdhocPaths& paths) {
  struct stat st {};
  return ::stat(paths.exit_file().c_str(), &st) == 0 && st.st_size != 0;
}

void request_adhoc_end(const AdhocPaths& paths) {
  std::error_code ec;
  std::filesystem::create_directories(paths.dir, ec);
  Status written = [&]() -> Status {
    UniqueFd fd(::open(paths.end_file().c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
    if (!fd.valid()) return AgentError::from_errno(errno);
    return write_all(fd.get(), "end");
  }();
  if (!written.ok()) {
    VIMO_DEBUG(kLogTarget, "failed to write ad-hoc end request (non-fatal)", log::error_field(written.error()));
  }
}

bool take_adhoc_end_request(std::chrono::system_clock::time_point since, std::optional<uid_t> banner_uid,
                            const AdhocPaths& paths) {
  const auto path = paths.end_file();
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0 || S_ISDIR(st.st_mode)) return false;
  const bool owner_may = st.st_uid == 0 || (banner_uid && st.st_uid == *banner_uid);
  const bool counts = S_ISREG(st.st_mode) && owner_may && st.st_size > 0 && modified_at(st) >= since;
  ::unlink(path.c_str());
  return counts;
}

std::string banner_elapsed_text(std::chrono::seconds elapsed) {
  const long long total = elapsed.count() < 0 ? 0 : elapsed.count();
  return fmt::format("{:02}:{:02}:{:02}", total / 3600, total / 60 % 60, total % 60);
}

std::string banner_status_text(const std::optional<AdHocSessionInfo>& info, std::chrono::seconds elapsed) {
  if (info && info->operator_name) {
    return fmt::format("Operator connected: {}  |  {}", *info->operator_name, banner_elapsed_text(elapsed));
  }
  return fmt::format("Waiting for operator  |  {}", banner_elapsed_text(elapsed));
}

bool agent_process_alive(std::uint32_t pid) {
  if (pid == 0 || pid > static_cast<std::uint32_t>(INT32_MAX)) return false;
  return ::kill(static_cast<pid_t>(pid), 0) == 0 || errno == EPERM;
}

}  // namespace vimo::adhoc
