// The inventory collectors: the brew and dscl lines, the disk telemetry reports, and the records
// built over a proc tree of the test's own.
#include "src/inventory/collectors.h"

#include <gtest/gtest.h>

#include "src/platform/frameworks/sysctl_standin.h"

#include "tests/support/temp_dir.h"

namespace vimo::inventory {
namespace {

using vimo::testing::TempDir;
using vimo::testing::write_file;

InstalledApp brew(std::string name, std::optional<std::string> version) {
  return InstalledApp{std::move(name), std::move(version), "Homebrew", std::nullopt, std::nullopt};
}

TEST(BrewList, Lines) {
  EXPECT_EQ(parse_brew_list_line("wget 1.21.4 1.24.5"), brew("wget", "1.21.4 1.24.5"));
  EXPECT_EQ(parse_brew_list_line("  jq\t1.7.1  "), brew("jq", "1.7.1"));
  EXPECT_EQ(parse_brew_list_line("tree"), brew("tree", std::nullopt));
  EXPECT_EQ(parse_brew_list_line("   "), std::nullopt);
  EXPECT_EQ(parse_brew_list_line(""), std::nullopt);
}

TEST(BrewList, WholeOutputDeduplicatedAndSorted) {
  const auto apps = installed_apps_from_brew("wget 1.24.5\r\nzsh 5.9\nwget 1.24.5\ngit\ngit 2.45.1\n\nawk 1\n");
  EXPECT_EQ(apps, (std::vector<InstalledApp>{brew("awk", "1"), brew("git", std::nullopt), brew("git", "2.45.1"),
                                             brew("wget", "1.24.5"), brew("zsh", "5.9")}));
}

TEST(DsclUsers, Lines) {
  const std::optional<std::string> console = "alice";
  const std::pair<const char*, std::optional<OsUser>> cases[] = {
      {"_www                    70", std::nullopt},
      {"daemon                  1", std::nullopt},
      {"nobody                  -2", std::nullopt},
      {"alice                   501", OsUser{"alice", true}},
      {"bob 502", OsUser{"bob", false}},
      {"carol +600", OsUser{"carol", false}},
      {"_svc 900", std::nullopt},
      {"dave -1", std::nullopt},
      {"erin 499", std::nullopt},
      {"frank 5o1", std::nullopt},
      {"gina", std::nullopt},
      {"hal 99999999999999999999", std::nullopt},
      {"ivan 501 extra words", OsUser{"ivan", false}},
  };
  for (const auto& [line, user] : cases) EXPECT_EQ(parse_dscl_user_line(console, line), user) << line;
  EXPECT_EQ(parse_dscl_user_line(std::nullopt, "alice 501"), (OsUser{"alice", false}));
}

TEST(DsclUsers, WholeOutputSortedOnceEach) {
  const auto users = users_from_dscl("bob", "zed 700\nbob 502\nroot 0\nalice 501\nbob 503\n");
  EXPECT_EQ(users, (std::vector<OsUser>{{"alice", false}, {"bob", true}, {"zed", false}}));
}

TEST(TelemetryDisk, TheLargestAndOnATieTheLastListed) {
  std::vector<frameworks::DiskStats> disks = {{"a", "apfs", "/", 100, 10},
                                              {"b", "apfs", "/x", 300, 10},
                                              {"c", "apfs", "/y", 300, 20},
                                              {"d", "apfs", "/z", 5, 1}};
  EXPECT_EQ(reported_disk(disks)->name, "c");
  EXPECT_EQ(reported_disk({}), nullptr);
}

// A proc tree with two processors, 8 GiB of which 2 GiB available, and no disk.
struct ProcTree {
  TempDir dir;
  ProcTree() {
    write_file(dir / "meminfo", "MemTotal: 8388608 kB\nMemAvailable: 2097152 kB\n");
    write_file(dir / "cpuinfo",
               "processor : 0\nmodel name : \tVimo CPU\ncpu MHz : 3200.0\n\nprocessor : 1\nmodel name : Vimo "
               "CPU\ncpu MHz : 3200.0\n");
    write_file(dir / "stat", "cpu 25 0 25 50 0 0 0 0\n");
  }
  CollectorOptions options() const {
    CollectorOptions o;
    o.roots.proc = dir.path();
    o.interfaces = [] {
      return std::vector<NicInfo>{{"lo0", std::nullopt, {"127.0.0.1"}, true},
                                  {"en0", "aa:bb:cc:dd:ee:01", {"10.77.0.1"}, true}};
    };
    return o;
  }
};

TEST(Collectors, TelemetryFromTheReader) {
  ProcTree proc;
  const Telemetry t = build_telemetry(proc.options());
  EXPECT_EQ(t.cpu_cores, 2u);
  EXPECT_FLOAT_EQ(t.cpu_pct, 50.0f);
  EXPECT_EQ(t.mem_total_bytes, 8ull << 30);
  EXPECT_EQ(t.mem_used_bytes, 6ull << 30);
  EXPECT_FLOAT_EQ(t.mem_pct, 75.0f);
  EXPECT_EQ(t.disk_total_bytes, 0u);  // no mount table: no disk
  EXPECT_EQ(t.disk_used_bytes, 0u);
  EXPECT_EQ(t.disk_pct, 0.0f);
  EXPECT_EQ(t.agent_version, "0.1.0");
  EXPECT_EQ(t.net_iface_count, 2u);
  EXPECT_EQ(t.primary_mac, std::optional<std::string>("aa:bb:cc:dd:ee:01"));
  EXPECT_FALSE(t.hostname.empty());
  EXPECT_GT(t.uptime_secs, 0u);

  CollectorOptions no_macs = proc.options();
  no_macs.interfaces = [] { return std::vector<NicInfo>{{"lo0", std::nullopt, {"127.0.0.1"}, true}}; };
  EXPECT_EQ(build_telemetry(no_macs).primary_mac, std::nullopt);
}

TEST(Collectors, AnUnreadableBootTimeGivesTheTimeSince1970) {
  ProcTree proc;
  TempDir standin;
  std::filesystem::create_directories(standin / "sysctl");
  write_file(standin / "sysctl" / "kern.boottime", "not a number");
  frameworks::sysctl_standin::ScopedDirectory scoped(standin.path());
  const auto now = static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count());
  const Telemetry t = build_telemetry(proc.options());
  EXPECT_GE(t.uptime_secs + 5, now);
  EXPECT_LE(t.uptime_secs, now + 5);
}

TEST(Collectors, HardwareFromTheReader) {
  ProcTree proc;
  const HardwareSnapshot hw = build_hardware_snapshot(proc.options());
  EXPECT_EQ(hw.cpu.model, "Vimo CPU");
  EXPECT_EQ(hw.cpu.logical_cores, 2u);
  EXPECT_GE(hw.cpu.physical_cores, 1u);
  EXPECT_FLOAT_EQ(hw.cpu.base_ghz, 3.2f);
  EXPECT_EQ(hw.memory.total_bytes, 8ull << 30);
  EXPECT_EQ(hw.memory.available_bytes, 2ull << 30);
  EXPECT_TRUE(hw.disks.empty());
  EXPECT_EQ(hw.nics.size(), 2u);
  EXPECT_TRUE(hw.displays.empty());
  EXPECT_EQ(hw.bios, BiosInfo{});
  EXPECT_FALSE(hw.battery);

  TempDir empty;
  CollectorOptions bare;
  bare.roots.proc = empty.path();
  bare.interfaces = [] { return std::vector<NicInfo>{}; };
  const HardwareSnapshot none = build_hardware_snapshot(bare);
  EXPECT_EQ(none.cpu.model, "unknown");
  EXPECT_EQ(none.cpu.logical_cores, 1u);
  EXPECT_EQ(none.cpu.base_ghz, 0.0f);
}

TEST(Collectors, ServicesAndTasksAreEmptyLists) {
  EXPECT_TRUE(build_service_snapshot().services.empty());
  EXPECT_TRUE(build_scheduled_task_snapshot().tasks.empty());
  EXPECT_EQ(build_service_snapshot().agent_version, "0.1.0");
}

}  // namespace
}  // namespace vimo::inventory
