#include "src/inventory/collectors.h"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cmath>

#include "shared/base/utf8.h"
#include "shared/inventory/interfaces.h"
#include "src/base/unicode_space.h"
#include "src/base/utf8_lossy.h"
#include "src/base/version.h"
#include "src/inventory/tool_output.h"
#include "src/platform/console_user.h"
#include "src/platform/frameworks/sysctl.h"
#include "src/platform/host_info.h"
#include "src/platform/network_interfaces.h"

namespace vimo::inventory {

namespace {

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

std::vector<std::string_view> words(std::string_view line) {
  std::vector<std::string_view> out;
  std::size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && is_blank(line[i])) ++i;
    std::size_t start = i;
    while (i < line.size() && !is_blank(line[i])) ++i;
    if (i > start) out.push_back(line.substr(start, i - start));
  }
  return out;
}

// A snapshot with the members every report starts with: the host's name, its system version,
// this agent's version and the system family. The caller stamps `captured_at`.
template <typename Snapshot>
Snapshot with_header() {
  Snapshot s;
  auto name = host_name_bytes();
  s.hostname = name && is_valid_utf8(*name) ? *name : "unknown";
  s.os_version = os_product_version_text().value_or("unknown");
  s.agent_version = kAgentVersion;
  s.os = OsFamily::Macos;
  return s;
}

std::vector<NicInfo> interfaces(const CollectorOptions& options) {
  return options.interfaces ? options.interfaces() : list_network_interfaces();
}

float percent(std::uint64_t part, std::uint64_t total) {
  if (total == 0) return 0;
  return static_cast<float>(part) / static_cast<float>(total) * 100.0f;
}

// Seconds since boot; the whole time since 1970 when the boot time cannot be read.
std::uint64_t uptime_seconds() {
  auto boot = frameworks::sysctl_boot_time();
  const double boot_seconds = boot.ok() ? static_cast<double>(boot->seconds) : 0.0;
  const double now = std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
  const double up = now - boot_seconds;
  if (!(up > 0) || !std::isfinite(up)) return 0;
  return static_cast<std::uint64_t>(up);
}

}  // namespace

const frameworks::DiskStats* reported_disk(const std::vector<frameworks::DiskStats>& disks) {
  const frameworks::DiskStats* best = nullptr;
  for (const auto& disk : disks) {
    if (best == nullptr || disk.total_bytes >= best->total_bytes) best = &disk;
  }
  return best;
}

namespace {

// A fresh reading of memory, processors and disks for one collection.
frameworks::SystemStats system_stats(const CollectorOptions& options) {
  frameworks::SystemStats stats;
  frameworks::read_memory(options.roots, stats);
  frameworks::read_processors(options.roots, stats);
  frameworks::read_disks(options.roots, stats);
  return stats;
}

}  // namespace

Telemetry build_telemetry(const CollectorOptions& options) {
  const frameworks::SystemStats stats = system_stats(options);
  Telemetry t = with_header<Telemetry>();
  t.cpu_pct = stats.cpu_usage_pct;
  t.cpu_cores = static_cast<std::uint32_t>(stats.processors.size());
  t.mem_total_bytes = stats.memory_total_bytes;
  t.mem_used_bytes = stats.memory_used_bytes;
  t.mem_pct = percent(t.mem_used_bytes, t.mem_total_bytes);
  if (const auto* disk = reported_disk(stats.disks)) {
    t.disk_total_bytes = disk->total_bytes;
    t.disk_used_bytes = disk->available_bytes > disk->total_bytes ? 0 : disk->total_bytes - disk->available_bytes;
    t.disk_pct = percent(t.disk_used_bytes, t.disk_total_bytes);
  }
  t.uptime_secs = uptime_seconds();
  t.network_interfaces = interfaces(options);
  t.net_iface_count = static_cast<std::uint32_t>(t.network_interfaces.size());
  t.primary_mac = primary_mac(t.network_interfaces);
  t.captured_at = json::UtcTime::now();
  return t;
}

HardwareSnapshot build_hardware_snapshot(const CollectorOptions& options) {
  const frameworks::SystemStats stats = system_stats(options);
  HardwareSnapshot hw = with_header<HardwareSnapshot>();

  const std::size_t listed = stats.processors.size();
  if (listed > 0) {
    hw.cpu.model = std::string(trim_unicode_space(stats.processors.front().brand));
    hw.cpu.base_ghz = static_cast<float>(stats.processors.front().frequency_mhz) / 1000.0f;
  }
  if (hw.cpu.model.empty()) hw.cpu.model = "unknown";
  hw.cpu.logical_cores = std::max<std::uint32_t>(1, static_cast<std::uint32_t>(listed));
  auto physical = frameworks::sysctl_integer("hw.physicalcpu");
  hw.cpu.physical_cores =
      physical.ok() ? static_cast<std::uint32_t>(std::max<std::int64_t>(1, static_cast<std::int32_t>(*physical)))
                    : hw.cpu.logical_cores;

  hw.memory.total_bytes = stats.memory_total_bytes;
  hw.memory.available_bytes = stats.memory_available_bytes;

  for (const auto& disk : stats.disks) {
    DiskInfo info;
    info.device = utf8_lossy(disk.name);
    info.mount_point = utf8_lossy(disk.mount_path);
    info.file_system = utf8_lossy(disk.file_system);
    info.total_bytes = disk.total_bytes;
    info.available_bytes = disk.available_bytes;
    info.kind = DiskKind::Unknown;
    hw.disks.push_back(std::move(info));
  }
  hw.nics = interfaces(options);
  hw.captured_at = json::UtcTime::now();
  return hw;
}

std::optional<InstalledApp> parse_brew_list_line(std::string_view line) {
  const auto parts = words(line);
  if (parts.empty()) return std::nullopt;
  InstalledApp app;
  app.name = std::string(parts.front());
  if (parts.size() > 1) {
    std::string version;
    for (std::size_t i = 1; i < parts.size(); ++i) {
      if (i > 1) version.push_back(' ');
      version.append(parts[i]);
    }
    app.version = std::move(version);
  }
  app.publisher = "Homebrew";
  return app;
}

std::vector<InstalledApp> installed_apps_from_brew(const std::string& output) {
  std::vector<InstalledApp> apps;
  for (const auto& line : output_lines(output)) {
    auto app = parse_brew_list_line(line);
    if (!app) continue;
    if (std::find(apps.begin(), apps.end(), *app) != apps.end()) continue;
    apps.push_back(std::move(*app));
  }
  std::stable_sort(apps.begin(), apps.end(), [](const InstalledApp& a, const InstalledApp& b) {
    if (a.name != b.name) return a.name < b.name;
    return a.version < b.version;  // an absent version sorts first
  });
  return apps;
}

SoftwareSnapshot build_software_snapshot(const CollectorOptions&) {
  SoftwareSnapshot sw = with_header<SoftwareSnapshot>();
  sw.captured_at = json::UtcTime::now();
  if (auto output = successful_output("brew", {"list", "--versions"}, kToolLimit)) {
    sw.installed_apps = installed_apps_from_brew(*output);
  }
  return sw;
}

ServiceSnapshot build_service_snapshot() {
  ServiceSnapshot s = with_header<ServiceSnapshot>();
  s.captured_at = json::UtcTime::now();
  return s;
}

ScheduledTaskSnapshot build_scheduled_task_snapshot() {
  ScheduledTaskSnapshot s = with_header<ScheduledTaskSnapshot>();
  s.captured_at = json::UtcTime::now();
  return s;
}

std::optional<OsUser> parse_dscl_user_line(const std::optional<std::string>& console_user, std::string_view line) {
  const auto parts = words(line);
  if (parts.size() < 2) return std::nullopt;
  std::string_view id_text = parts[1];
  if (!id_text.empty() && id_text.front() == '+') id_text.remove_prefix(1);
  std::int64_t id = 0;
  if (id_text.empty() || id_text.front() == '+') return std::nullopt;
  auto [end, ec] = std::from_chars(id_text.data(), id_text.data() + id_text.size(), id);
  if (ec != std::errc() || end != id_text.data() + id_text.size()) return std::nullopt;
  if (id < 500 || parts[0].front() == '_') return std::nullopt;
  OsUser user;
  user.username = std::string(parts[0]);
  user.is_current = console_user.has_value() && *console_user == user.username;
  return user;
}

std::vector<OsUser> users_from_dscl(const std::optional<std::string>& console_user, const std::string& output) {
  std::vector<OsUser> users;
  for (const auto& line : output_lines(output)) {
    if (auto user = parse_dscl_user_line(console_user, line)) users.push_back(std::move(*user));
  }
  std::stable_sort(users.begin(), users.end(),
                   [](const OsUser& a, const OsUser& b) { return a.username < b.username; });
  users.erase(std::unique(users.begin(), users.end(),
                          [](const OsUser& a, const OsUser& b) { return a.username == b.username; }),
              users.end());
  return users;
}

std::vector<OsUser> list_local_users(const CollectorOptions& options) {
  auto output = successful_output("dscl", {"-list", "/Users", "UniqueID"}, kToolLimit);
  if (!output) return {};
  std::optional<std::string> console = options.console_user ? options.console_user() : platform::console_user();
  if (console == "root") console.reset();
  return users_from_dscl(console, *output);
}

}  // namespace vimo::inventory
