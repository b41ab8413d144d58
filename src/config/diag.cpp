#include "src/config/diag.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <system_error>

#include <fmt/format.h>

#include "shared/json/pretty.h"
#include "src/base/unique_fd.h"
#include "src/base/utf8_lossy.h"
#include "src/base/version.h"
#include "src/config/config.h"
#include "src/platform/host_info.h"

namespace vimo {
namespace {

constexpr std::size_t kLogTailLines = 50;

// At most this much of the log's end is read for its last lines.
constexpr std::size_t kLogTailMaxBytes = 1 << 20;
constexpr std::size_t kLogTailChunkBytes = 64 << 10;

std::string_view file_kind(mode_t mode) {
  if (S_ISFIFO(mode)) return "a FIFO";
  if (S_ISCHR(mode)) return "a character device";
  if (S_ISBLK(mode)) return "a block device";
  if (S_ISDIR(mode)) return "a directory";
  if (S_ISSOCK(mode)) return "a socket";
  return "not a regular file";
}

// The log's last lines, or why they are not shown (none for a missing or non-UTF-8 log, which
// shows as no lines).
struct LogTail {
  std::vector<std::string> lines;
  std::optional<std::string> error;
};

// Reads backwards from the end of the regular file until it holds `kLogTailLines` whole lines,
// its start, or `kLogTailMaxBytes`; a line cut at the front is dropped.
LogTail log_tail(const std::filesystem::path& path) {
  LogTail tail;
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!fd) {
    const int err = errno;
    if (err == ENOENT) return tail;
    tail.error = err == ELOOP ? fmt::format("{} is a symbolic link; it is not followed", path.string())
                              : fmt::format("opening {}: {}", path.string(), std::generic_category().message(err));
    return tail;
  }
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) {
    tail.error = fmt::format("reading metadata of {}: {}", path.string(), std::generic_category().message(errno));
    return tail;
  }
  if (!S_ISREG(st.st_mode)) {
    tail.error = fmt::format("{} is {}, not a regular file", path.string(), file_kind(st.st_mode));
    return tail;
  }
  const auto size = static_cast<std::uint64_t>(st.st_size);
  std::string text;  // the bytes from `start` to the end as it was when looked at
  std::uint64_t start = size;
  while (start > 0 && size - start < kLogTailMaxBytes &&
         static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n')) <= kLogTailLines) {
    const std::uint64_t from = start > kLogTailChunkBytes ? start - kLogTailChunkBytes : 0;
    std::string chunk(static_cast<std::size_t>(start - from), '\0');
    std::size_t got = 0;
    while (got < chunk.size()) {
      const ssize_t n = ::pread(fd.get(), chunk.data() + got, chunk.size() - got, static_cast<off_t>(from + got));
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        tail.error = fmt::format("reading {}: {}", path.string(), std::generic_category().message(errno));
        return tail;
      }
      if (n == 0) break;  // emptied meanwhile: what was read stands
      got += static_cast<std::size_t>(n);
    }
    chunk.resize(got);
    text.insert(0, chunk);
    start = from;
    if (got == 0) break;
  }
  std::string_view shown = text;
  if (start > 0) {
    const auto first_end = shown.find('\n');
    shown = first_end == std::string_view::npos ? std::string_view() : shown.substr(first_end + 1);
  }
  if (!is_valid_utf8(shown)) return tail;
  tail.lines = last_lines(shown, kLogTailLines);
  return tail;
}

void write_config_entry(json::PrettyObject& snapshot, const Result<AgentConfig>& loaded) {
  json::write_pretty_key(snapshot, "config");
  auto config = json::begin_pretty_object(snapshot.out, snapshot.depth + 1);
  if (loaded.ok()) {
    json::write_pretty_string_entry(config, "agent_version", loaded->agent_version);
    json::write_pretty_string_entry(config, "device_id", loaded->device_id);
    json::write_pretty_string_entry(config, "device_token", "<redacted>");
    json::write_pretty_string_entry(config, "server_url", loaded->server_url);
  } else {
    json::write_pretty_string_entry(config, "error", loaded.error().chain_text());
  }
  json::end_pretty_object(config);
}

bool user_is_root() {
  const char* user = std::getenv("USER");
  return user != nullptr && std::string_view(user) == "root";
}

}  // namespace

std::vector<std::string> last_lines(std::string_view text, std::size_t count) {
  std::vector<std::string_view> lines;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    std::string_view line = text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    if (end != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
    lines.push_back(line);
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  std::size_t first = lines.size() > count ? lines.size() - count : 0;
  return std::vector<std::string>(lines.begin() + static_cast<std::ptrdiff_t>(first), lines.end());
}

Result<std::string> diag_snapshot(const DiagSources& sources) {
  // 1. The host name, shown even when it is not UTF-8.
  auto host = host_name_bytes();
  const std::string hostname = host ? utf8_lossy(*host) : std::string("unknown");
  // 2. The configuration, through the service's own loader with all its checks and repairs.
  auto loaded = load_agent_config(sources.config_path, sources.storage);
  bool present = loaded.ok();
  if (!present) {
    struct stat st;
    present = ::stat(sources.config_path.c_str(), &st) == 0;
  }
  // 3-4. The members, written in byte order of their names.
  std::string out;
  auto snapshot = json::begin_pretty_object(out, 1);
  const LogTail tail = log_tail(sources.service_log);
  if (tail.error) json::write_pretty_string_entry(snapshot, "agent_log_error", *tail.error);
  json::write_pretty_string_list_entry(snapshot, "agent_log_tail", tail.lines);
  json::write_pretty_string_entry(snapshot, "agent_version", kAgentVersion);
  json::write_pretty_string_entry(snapshot, "build_id", kBuildId);
  write_config_entry(snapshot, loaded);
  json::write_pretty_string_entry(snapshot, "config_path", sources.config_path.string());
  json::write_pretty_bool_entry(snapshot, "config_present", present);
  json::write_pretty_string_entry(snapshot, "hostname", hostname);
  json::write_pretty_bool_entry(snapshot, "is_elevated", user_is_root());
  json::write_pretty_string_entry(snapshot, "os_version", os_product_version_text().value_or("unknown"));
  json::write_pretty_key(snapshot, "service");
  auto service = json::begin_pretty_object(out, 2);
  json::write_pretty_string_entry(service, "note", "service status is only tracked on Windows");
  json::end_pretty_object(service);
  json::write_pretty_string_entry(snapshot, "service_install_path", "C:\\Program Files\\Vimo\\vimo-agent.exe");
  json::write_pretty_string_list_entry(snapshot, "vimo_agent_pids", {});
  json::end_pretty_object(snapshot);
  return out;
}

Status run_diag() {
  VIMO_TRY(auto text, diag_snapshot());
  text += '\n';
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
  return {};
}

}  // namespace vimo
