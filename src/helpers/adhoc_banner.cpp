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
#include "src/base/shared_dir_file.h"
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

// Writes `bytes` to a fresh temporary file beside `target` (never an existing file or link) and
// renames it over `target`, replacing whatever file or link was there. The temporary file is gone
// on failure.
Status replace_file(const std::filesystem::path& target, std::string_view bytes, mode_t mode, ModeRule rule) {
  VIMO_TRY(SharedDir dir, SharedDir::open(target.parent_path()));
  return dir.replace(target.filename().string(), bytes, mode, rule);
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
  // Whatever another user left at the names goes, directories too.
  if (auto dir = SharedDir::open(paths.dir); dir.ok()) {
    for (const auto& file : {paths.session_file(), paths.exit_file(), paths.end_file()}) {
      (void)dir->remove(file.filename().string());
    }
  }
  write_adhoc_session_info(AdHocSessionInfo{}, paths);
  // Created empty (and through a fresh file, like every write of the service here).
  [[maybe_unused]] Status exit_file = replace_file(paths.exit_file(), "", 0644, ModeRule::Exact);
  chmod_retrying(paths.dir, 01777);
}

void write_adhoc_session_info(const AdHocSessionInfo& info, const AdhocPaths& paths) {
  std::string text;
  text.reserve(128);
  text = adhoc_session_info_text(info);
  std::error_code ec;
  std::filesystem::create_directories(paths.dir, ec);
  Status written = replace_file(paths.session_file(), text, 0644, ModeRule::Exact);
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
  [[maybe_unused]] Status written = replace_file(paths.exit_file(), "exit", 0644, ModeRule::Exact);
}

bool adhoc_banner_exit_signalled(const AdhocPaths& paths) {
  struct stat st {};
  return ::stat(paths.exit_file().c_str(), &st) == 0 && st.st_size != 0;
}

bool request_adhoc_end(const AdhocPaths& paths) {
  std::error_code ec;
  std::filesystem::create_directories(paths.dir, ec);
  // Through a fresh file renamed over the name: a link planted there is replaced, not written
  // through.
  Status written = replace_file(paths.end_file(), "end", 0666, ModeRule::BeforeUmask);
  if (!written.ok()) {
    VIMO_DEBUG(kLogTarget, "failed to write ad-hoc end request (non-fatal)", log::error_field(written.error()));
    return false;
  }
  return true;
}

bool take_adhoc_end_request(std::chrono::system_clock::time_point since, std::optional<uid_t> banner_uid,
                            const AdhocPaths& paths) {
  auto dir = SharedDir::open(paths.dir);
  if (!dir.ok()) return false;
  const std::string name = paths.end_file().filename().string();
  bool counts = false;
  if (banner_uid) {
    if (auto own = dir->open_own(name, O_RDONLY, *banner_uid); own.ok()) {
      struct stat st {};
      counts = ::fstat(own->get(), &st) == 0 && st.st_size > 0 && modified_at(st) >= since;
    }
  }
  // Whatever is there goes, so that nothing planted at the name keeps the banner from writing it.
  (void)dir->remove(name);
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
