// This host's system-information reader, over /proc, statvfs and getifaddrs.
#include <ifaddrs.h>
#include <sys/statvfs.h>

#include <algorithm>
#include <charconv>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <string_view>

#include "src/platform/frameworks/standin_directory.h"
#include "src/platform/frameworks/system_stats.h"

namespace vimo::frameworks {

namespace {

std::optional<std::string> read_text(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
  return s;
}

std::optional<std::uint64_t> leading_number(std::string_view s) {
  s = trim(s);
  std::uint64_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p == s.data()) return std::nullopt;
  return v;
}

template <typename F>
void for_each_line(std::string_view text, F&& f) {
  while (!text.empty()) {
    auto nl = text.find('\n');
    f(text.substr(0, nl));
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
}

// "key : value" lines of cpuinfo and meminfo.
bool split_field(std::string_view line, std::string_view& key, std::string_view& value) {
  auto colon = line.find(':');
  if (colon == std::string_view::npos) return false;
  key = trim(line.substr(0, colon));
  value = trim(line.substr(colon + 1));
  return true;
}

// The mount table escapes blanks and backslashes as octal (\040).
std::string unescape_mount_field(std::string_view field) {
  auto octal = [](char c) { return c >= '0' && c <= '7'; };
  std::string out;
  for (std::size_t i = 0; i < field.size(); ++i) {
    if (field[i] == '\\' && i + 3 < field.size() && octal(field[i + 1]) && octal(field[i + 2]) && octal(field[i + 3])) {
      out.push_back(static_cast<char>((field[i + 1] - '0') * 64 + (field[i + 2] - '0') * 8 + (field[i + 3] - '0')));
      i += 3;
      continue;
    }
    out.push_back(field[i]);
  }
  return out;
}

}  // namespace

void read_memory(const SystemStatsRoots& roots, SystemStats& out) {
  auto text = read_text(roots.proc / "meminfo");
  if (!text) return;
  std::optional<std::uint64_t> total_kib, available_kib;
  for_each_line(*text, [&](std::string_view line) {
    std::string_view key, value;
    if (!split_field(line, key, value)) return;
    if (key == "MemTotal") total_kib = leading_number(value);
    if (key == "MemAvailable") available_kib = leading_number(value);
  });
  out.memory_total_bytes = total_kib.value_or(0) * 1024;
  out.memory_available_bytes = available_kib.value_or(0) * 1024;
  out.memory_used_bytes =
      out.memory_total_bytes > out.memory_available_bytes ? out.memory_total_bytes - out.memory_available_bytes : 0;
}

void read_processors(const SystemStatsRoots& roots, SystemStats& out) {
  if (auto text = read_text(roots.proc / "cpuinfo")) {
    for_each_line(*text, [&](std::string_view line) {
      std::string_view key, value;
      if (!split_field(line, key, value)) return;
      if (key == "processor") {
        out.processors.emplace_back();
      } else if (!out.processors.empty() && key == "model name") {
        out.processors.back().brand = std::string(value);
      } else if (!out.processors.empty() && key == "cpu MHz") {
        out.processors.back().frequency_mhz = leading_number(value).value_or(0);
      }
    });
  }
  // The simulated Mac's processor has the brand its state gives, not the host's.
  if (auto brand = standin_state_value(kSimulatedMacFile, "CpuBrand")) {
    for (auto& processor : out.processors) processor.brand = *brand;
  }
  if (auto text = read_text(roots.proc / "stat")) {
    // cpu  user nice system idle iowait irq softirq steal ...
    std::string_view first = *text;
    first = first.substr(0, first.find('\n'));
    if (first.substr(0, 4) != "cpu ") return;
    std::istringstream fields{std::string(first.substr(4))};
    std::uint64_t values[8] = {};
    std::uint64_t v = 0;
    std::size_t n = 0;
    while (n < 8 && fields >> v) values[n++] = v;
    std::uint64_t total = 0;
    for (std::size_t i = 0; i < n; ++i) total += values[i];
    const std::uint64_t idle = values[3] + values[4];
    if (total > 0 && idle <= total) {
      out.cpu_usage_pct = static_cast<float>(static_cast<double>(total - idle) / static_cast<double>(total) * 100.0);
    }
  }
}

void read_disks(const SystemStatsRoots& roots, SystemStats& out) {
  auto text = read_text(roots.proc / "self" / "mounts");
  if (!text) return;
  for_each_line(*text, [&](std::string_view line) {
    std::istringstream fields{std::string(line)};
    std::string device, mount, type;
    if (!(fields >> device >> mount >> type)) return;
    device = unescape_mount_field(device);
    mount = unescape_mount_field(mount);
    if (device.rfind("/dev/", 0) != 0 && mount != "/") return;
    // A file system mounted at several places is one disk.
    for (const auto& d : out.disks) {
      if (d.name == device && device.rfind("/dev/", 0) == 0) return;
    }
    struct statvfs vfs {};
    if (::statvfs(mount.c_str(), &vfs) != 0) return;
    DiskStats disk;
    disk.name = device;
    disk.file_system = type;
    disk.mount_path = mount;
    disk.total_bytes = static_cast<std::uint64_t>(vfs.f_blocks) * vfs.f_frsize;
    disk.available_bytes = static_cast<std::uint64_t>(vfs.f_bavail) * vfs.f_frsize;
    out.disks.push_back(std::move(disk));
  });
}

std::vector<std::string> read_interface_names() {
  ifaddrs* head = nullptr;
  if (::getifaddrs(&head) != 0) return {};
  std::unique_ptr<ifaddrs, decltype(&::freeifaddrs)> owned(head, &::freeifaddrs);
  std::vector<std::string> names;
  for (const ifaddrs* entry = head; entry != nullptr; entry = entry->ifa_next) {
    if (entry->ifa_name == nullptr) continue;
    if (std::find(names.begin(), names.end(), entry->ifa_name) == names.end()) names.emplace_back(entry->ifa_name);
  }
  return names;
}

SystemStats read_system_stats(const SystemStatsRoots& roots) {
  SystemStats out;
  read_memory(roots, out);
  read_processors(roots, out);
  read_disks(roots, out);
  out.interface_names = read_interface_names();
  return out;
}

}  // namespace vimo::frameworks
