// This host's stand-in for sysctlbyname: the stand-in state's override files, else the simulated
// Mac's state, else the host.
#include "src/platform/frameworks/sysctl_standin.h"

#include <sys/time.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <fstream>
#include <optional>
#include <set>
#include <sstream>
#include <utility>

#include "src/platform/frameworks/standin_directory.h"
#include "src/platform/frameworks/sysctl.h"

namespace vimo::frameworks {
namespace {

// ---- the host's answers --------------------------------------------------------------------

std::optional<std::string> read_text(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

std::string first_line(std::string text) {
  auto nl = text.find('\n');
  if (nl != std::string::npos) text.resize(nl);
  return text;
}

std::optional<std::int64_t> parse_decimal(std::string_view text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.remove_suffix(1);
  std::int64_t v = 0;
  auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc() || p != text.data() + text.size() || text.empty()) return std::nullopt;
  return v;
}

std::vector<unsigned char> string_bytes(std::string_view text) {
  std::vector<unsigned char> out(text.begin(), text.end());
  out.push_back(0);
  return out;
}

template <typename T>
std::vector<unsigned char> native_bytes(const T& value) {
  std::vector<unsigned char> out(sizeof value);
  std::memcpy(out.data(), &value, sizeof value);
  return out;
}

// The host's operating-system version: Debian's own version file, else os-release's VERSION_ID.
std::optional<std::string> host_os_version() {
  if (auto v = read_text("/etc/debian_version")) {
    std::string line = first_line(*v);
    if (!line.empty() && line[0] >= '0' && line[0] <= '9') return line;
  }
  if (auto osr = read_text("/etc/os-release")) {
    std::istringstream lines(*osr);
    std::string line;
    while (std::getline(lines, line)) {
      if (line.rfind("VERSION_ID=", 0) == 0) {
        std::string v = line.substr(11);
        if (v.size() >= 2 && v.front() == '"' && v.back() == '"') v = v.substr(1, v.size() - 2);
        return v;
      }
    }
  }
  return std::nullopt;
}

// Distinct (package, core) pairs of /proc/cpuinfo, else the online processors.
std::int32_t host_physical_cpus() {
  std::set<std::pair<std::string, std::string>> cores;
  if (auto info = read_text("/proc/cpuinfo")) {
    std::istringstream lines(*info);
    std::string line, package = "0", core;
    auto value = [](const std::string& l) {
      auto c = l.find(':');
      std::string v = c == std::string::npos ? "" : l.substr(c + 1);
      while (!v.empty() && v.front() == ' ') v.erase(0, 1);
      return v;
    };
    while (std::getline(lines, line)) {
      if (line.rfind("physical id", 0) == 0) package = value(line);
      if (line.rfind("core id", 0) == 0) core = value(line);
      if (line.empty() && !core.empty()) {
        cores.emplace(package, core);
        core.clear();
      }
    }
    if (!core.empty()) cores.emplace(package, core);
  }
  if (!cores.empty()) return static_cast<std::int32_t>(cores.size());
  long online = ::sysconf(_SC_NPROCESSORS_ONLN);
  return online > 0 ? static_cast<std::int32_t>(online) : 1;
}

// Whole seconds, as the service has always reported its uptime; the boot clock counts suspended
// time too, as a Mac's boot time does.
std::optional<std::int64_t> host_boot_seconds() {
  timespec real{};
  timespec boot{};
  if (::clock_gettime(CLOCK_REALTIME, &real) != 0 || ::clock_gettime(CLOCK_BOOTTIME, &boot) != 0) return std::nullopt;
  return static_cast<std::int64_t>(real.tv_sec - boot.tv_sec);
}

AgentError sysctl_error(std::string_view name, int err) {
  return AgentError::from_errno(err).context(fmt::format("sysctl {}", name));
}

}  // namespace

namespace sysctl_standin {

// The stand-ins share one state directory.
std::filesystem::path directory() { return standin_directory(); }

void set_directory(std::filesystem::path dir) { set_standin_directory(std::move(dir)); }

}  // namespace sysctl_standin

Result<std::vector<unsigned char>> sysctl_by_name(std::string_view name) {
  const bool known = name == "kern.osproductversion" || name == "hw.physicalcpu" || name == "kern.boottime";
  if (!known || name.find('/') != std::string_view::npos) return sysctl_error(name, ENOENT);
  auto override_text = read_text(sysctl_standin::directory() / "sysctl" / std::string(name));
  if (name == "kern.osproductversion") {
    if (override_text) {
      std::string v = *override_text;
      if (!v.empty() && v.back() == '\n') v.pop_back();
      return string_bytes(v);
    }
    // The simulated Mac's version, as its sw_vers gives it; the host's outside the simulated Mac.
    auto v = standin_state_value(kSwVersFile, "ProductVersion");
    if (!v) v = standin_state_value(kSimulatedMacFile, "ProductVersion");
    if (!v) v = host_os_version();
    if (!v) return sysctl_error(name, ENOENT);
    return string_bytes(*v);
  }
  if (name == "hw.physicalcpu") {
    if (override_text) {
      auto v = parse_decimal(*override_text);
      if (!v) return sysctl_error(name, EINVAL);
      return native_bytes(static_cast<std::int32_t>(*v));
    }
    return native_bytes(host_physical_cpus());
  }
  // kern.boottime
  std::optional<std::int64_t> seconds = override_text ? parse_decimal(*override_text) : host_boot_seconds();
  if (!seconds) return sysctl_error(name, override_text ? EINVAL : ENOENT);
  struct timeval tv {};
  tv.tv_sec = static_cast<time_t>(*seconds);
  return native_bytes(tv);
}

Result<std::string> sysctl_string(std::string_view name) {
  VIMO_TRY(auto raw, sysctl_by_name(name));
  std::string text(raw.begin(), raw.end());
  auto nul = text.find('\0');
  if (nul != std::string::npos) text.resize(nul);
  return text;
}

Result<std::int64_t> sysctl_integer(std::string_view name) {
  VIMO_TRY(auto raw, sysctl_by_name(name));
  if (raw.size() == sizeof(std::int32_t)) {
    std::int32_t v;
    std::memcpy(&v, raw.data(), sizeof v);
    return static_cast<std::int64_t>(v);
  }
  if (raw.size() == sizeof(std::int64_t)) {
    std::int64_t v;
    std::memcpy(&v, raw.data(), sizeof v);
    return v;
  }
  return sysctl_error(name, EINVAL);
}

Result<BootTime> sysctl_boot_time() {
  VIMO_TRY(auto raw, sysctl_by_name("kern.boottime"));
  if (raw.size() != sizeof(struct timeval)) return sysctl_error("kern.boottime", EINVAL);
  struct timeval tv;
  std::memcpy(&tv, raw.data(), sizeof tv);
  return BootTime{static_cast<std::int64_t>(tv.tv_sec), static_cast<std::int64_t>(tv.tv_usec)};
}

}  // namespace vimo::frameworks
