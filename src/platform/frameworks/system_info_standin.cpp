// This host's stand-in for the process table: the /proc file system.
#include <dirent.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <fstream>
#include <memory>
#include <sstream>
#include <string_view>

#include "src/platform/frameworks/system_info.h"

namespace vimo::frameworks {
namespace {

std::optional<std::string> read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream ss;
  ss << in.rdbuf();
  if (in.bad()) return std::nullopt;
  return ss.str();
}

template <typename T>
std::optional<T> parse_number(std::string_view text) {
  T value{};
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end == text.data()) return std::nullopt;
  return value;
}

// The white-space separated fields of a text.
std::vector<std::string_view> fields_of(std::string_view text) {
  std::vector<std::string_view> out;
  std::size_t i = 0;
  while (i < text.size()) {
    while (i < text.size() && (text[i] == ' ' || text[i] == '\n')) ++i;
    std::size_t start = i;
    while (i < text.size() && text[i] != ' ' && text[i] != '\n') ++i;
    if (i > start) out.push_back(text.substr(start, i - start));
  }
  return out;
}

struct Clock {
  double uptime_secs = 0;
  double ticks_per_sec = 100;
  std::uint64_t page_size = 4096;
};

// One process from its directory; none when it is gone or unreadable.
std::optional<ProcessEntry> read_process(const std::filesystem::path& dir, std::uint32_t pid, const Clock& clock) {
  auto stat = read_file(dir / "stat");
  if (!stat) return std::nullopt;
  // "pid (comm) state ...": the name may hold blanks and parentheses, so it ends at the last ')'.
  auto open = stat->find('(');
  auto close = stat->rfind(')');
  if (open == std::string::npos || close == std::string::npos || close < open) return std::nullopt;
  ProcessEntry entry;
  entry.pid = pid;
  entry.name = stat->substr(open + 1, close - open - 1);
  auto rest = fields_of(std::string_view(*stat).substr(close + 1));
  // Fields from the state on: state is 0, utime 11, stime 12, starttime 19.
  if (rest.size() < 20 || rest[0].empty()) return std::nullopt;
  entry.status = process_status_from_code(rest[0][0]);
  auto utime = parse_number<std::uint64_t>(rest[11]).value_or(0);
  auto stime = parse_number<std::uint64_t>(rest[12]).value_or(0);
  auto start = parse_number<std::uint64_t>(rest[19]).value_or(0);
  const double lived = clock.uptime_secs - static_cast<double>(start) / clock.ticks_per_sec;
  if (lived > 0) {
    const double used = static_cast<double>(utime + stime) / clock.ticks_per_sec;
    entry.cpu_percent = static_cast<float>(used / lived * 100.0);
  }

  if (auto statm = read_file(dir / "statm")) {
    auto f = fields_of(*statm);
    if (f.size() >= 2) entry.memory_bytes = parse_number<std::uint64_t>(f[1]).value_or(0) * clock.page_size;
  }
  if (auto cmdline = read_file(dir / "cmdline")) {
    std::string_view rest_args(*cmdline);
    while (!rest_args.empty()) {
      auto nul = rest_args.find('\0');
      entry.cmd.emplace_back(rest_args.substr(0, nul));
      if (nul == std::string_view::npos) break;
      rest_args.remove_prefix(nul + 1);
    }
  }
  std::error_code ec;
  auto exe = std::filesystem::read_symlink(dir / "exe", ec);
  if (!ec) entry.exe = exe.string();
  return entry;
}

struct DirCloser {
  void operator()(DIR* d) const { ::closedir(d); }
};

}  // namespace

ProcessStatus process_status_from_code(char code) {
  switch (code) {
    case 'R':
      return {ProcessState::Run, 0};
    case 'S':
      return {ProcessState::Sleep, 0};
    case 'D':
      return {ProcessState::UninterruptibleDiskSleep, 0};
    case 'T':
      return {ProcessState::Stop, 0};
    case 't':
      return {ProcessState::Tracing, 0};
    case 'Z':
      return {ProcessState::Zombie, 0};
    case 'X':
      return {ProcessState::Dead, 0};
    case 'I':
      return {ProcessState::Idle, 0};
    case 'W':
      return {ProcessState::Waking, 0};
    case 'K':
      return {ProcessState::Wakekill, 0};
    case 'P':
      return {ProcessState::Parked, 0};
    case 'L':
      return {ProcessState::LockBlocked, 0};
    default:
      return {ProcessState::Unknown, static_cast<unsigned char>(code)};
  }
}

std::string process_status_name(const ProcessStatus& status) {
  switch (status.state) {
    case ProcessState::Run:
      return "Run";
    case ProcessState::Sleep:
      return "Sleep";
    case ProcessState::UninterruptibleDiskSleep:
      return "UninterruptibleDiskSleep";
    case ProcessState::Stop:
      return "Stop";
    case ProcessState::Tracing:
      return "Tracing";
    case ProcessState::Zombie:
      return "Zombie";
    case ProcessState::Dead:
      return "Dead";
    case ProcessState::Idle:
      return "Idle";
    case ProcessState::Waking:
      return "Waking";
    case ProcessState::Wakekill:
      return "Wakekill";
    case ProcessState::Parked:
      return "Parked";
    case ProcessState::LockBlocked:
      return "LockBlocked";
    case ProcessState::Unknown:
      break;
  }
  return "Unknown(" + std::to_string(status.raw) + ")";
}

Result<std::vector<ProcessEntry>> read_process_table() { return read_process_table("/proc"); }

Result<std::vector<ProcessEntry>> read_process_table(const std::filesystem::path& proc_root) {
  std::unique_ptr<DIR, DirCloser> dir(::opendir(proc_root.c_str()));
  if (!dir) return AgentError::from_errno(errno).context(fmt::format("listing {}", proc_root.string()));
  Clock clock;
  if (auto uptime = read_file(proc_root / "uptime")) {
    auto f = fields_of(*uptime);
    if (!f.empty()) clock.uptime_secs = std::strtod(std::string(f[0]).c_str(), nullptr);
  }
  if (long ticks = ::sysconf(_SC_CLK_TCK); ticks > 0) clock.ticks_per_sec = static_cast<double>(ticks);
  if (long page = ::sysconf(_SC_PAGESIZE); page > 0) clock.page_size = static_cast<std::uint64_t>(page);

  std::vector<ProcessEntry> out;
  while (dirent* e = ::readdir(dir.get())) {
    auto pid = parse_number<std::uint32_t>(e->d_name);
    if (!pid || std::to_string(*pid) != e->d_name) continue;
    if (auto entry = read_process(proc_root / e->d_name, *pid, clock)) out.push_back(std::move(*entry));
  }
  return out;
}

}  // namespace vimo::frameworks
