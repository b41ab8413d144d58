// This host's system-information reader over a proc tree of the test's own.
#include <gtest/gtest.h>

#include "src/platform/frameworks/standin_directory.h"
#include "src/platform/frameworks/system_stats.h"

#include "tests/support/temp_dir.h"

namespace vimo::frameworks {
namespace {

using vimo::testing::TempDir;
using vimo::testing::write_file;

TEST(SystemStats, FiguresFromTheProcFiles) {
  TempDir proc;
  TempDir disk_a, disk_b;
  std::filesystem::create_directories(proc / "self");
  write_file(proc / "meminfo",
             "MemTotal:       16384000 kB\nMemFree:          100000 kB\nMemAvailable:    4096000 kB\n");
  write_file(proc / "cpuinfo",
             "processor\t: 0\nmodel name\t:   Apple M2 Test  \ncpu MHz\t\t: 3504.123\n\n"
             "processor\t: 1\nmodel name\t: Apple M2 Test\ncpu MHz\t\t: 2400.000\n\n");
  write_file(proc / "stat", "cpu  300 0 100 500 100 0 0 0 0 0\ncpu0 1 2 3 4\n");
  write_file(proc / "self" / "mounts", "/dev/vda1 " + disk_a.path().string() + " ext4 rw 0 0\n" +
                                           "proc /proc proc rw 0 0\n" + "/dev/vdb " + disk_b.path().string() +
                                           " xfs rw 0 0\n" + "/dev/vda1 " + disk_b.path().string() + " ext4 rw 0 0\n");

  const SystemStats stats = read_system_stats({.proc = proc.path()});
  EXPECT_EQ(stats.memory_total_bytes, 16384000ull * 1024);
  EXPECT_EQ(stats.memory_available_bytes, 4096000ull * 1024);
  EXPECT_EQ(stats.memory_used_bytes, (16384000ull - 4096000ull) * 1024);
  ASSERT_EQ(stats.processors.size(), 2u);
  EXPECT_EQ(stats.processors[0].brand, "Apple M2 Test");
  EXPECT_EQ(stats.processors[0].frequency_mhz, 3504u);
  EXPECT_EQ(stats.processors[1].frequency_mhz, 2400u);
  EXPECT_FLOAT_EQ(stats.cpu_usage_pct, 40.0f);  // 400 busy of 1000
  ASSERT_EQ(stats.disks.size(), 2u);            // the second mount of /dev/vda1 is the same disk
  EXPECT_EQ(stats.disks[0].name, "/dev/vda1");
  EXPECT_EQ(stats.disks[0].file_system, "ext4");
  EXPECT_EQ(stats.disks[0].mount_path, disk_a.path().string());
  EXPECT_GT(stats.disks[0].total_bytes, 0u);
  EXPECT_LE(stats.disks[0].available_bytes, stats.disks[0].total_bytes);
  EXPECT_EQ(stats.disks[1].name, "/dev/vdb");
  EXPECT_NE(std::find(stats.interface_names.begin(), stats.interface_names.end(), "lo"), stats.interface_names.end());
}

TEST(SystemStats, MissingFilesGiveZeros) {
  TempDir empty;
  const SystemStats stats = read_system_stats({.proc = empty.path()});
  EXPECT_EQ(stats.memory_total_bytes, 0u);
  EXPECT_EQ(stats.memory_used_bytes, 0u);
  EXPECT_TRUE(stats.processors.empty());
  EXPECT_EQ(stats.cpu_usage_pct, 0.0f);
  EXPECT_TRUE(stats.disks.empty());
}

TEST(SystemStats, TheHostsOwnFigures) {
  const SystemStats stats = read_system_stats();
  EXPECT_GT(stats.memory_total_bytes, 0u);
  EXPECT_GE(stats.memory_total_bytes, stats.memory_used_bytes);
  EXPECT_FALSE(stats.processors.empty());
  EXPECT_GE(stats.cpu_usage_pct, 0.0f);
  EXPECT_LE(stats.cpu_usage_pct, 100.0f);
  EXPECT_FALSE(stats.disks.empty());
}

TEST(SystemStats, ProcessorBrandIsTheSimulatedMacs) {
  TempDir proc;
  write_file(proc / "cpuinfo",
             "processor\t: 0\nmodel name\t: Host CPU 9000\n\nprocessor\t: 1\nmodel name\t: Host CPU 9000\n\n");
  const std::vector<std::pair<std::optional<std::string>, std::string>> cases = {
      {std::nullopt, "Host CPU 9000"},
      {"ProductVersion=14.5\n", "Host CPU 9000"},
      {"ProductVersion=14.5\nCpuBrand=Apple M2\n", "Apple M2"},
  };
  for (const auto& [state, brand] : cases) {
    TempDir standin;
    ScopedStandinDirectory scoped(standin.path());
    if (state) write_file(standin / "simulated-mac", *state);
    const SystemStats stats = read_system_stats({.proc = proc.path()});
    ASSERT_EQ(stats.processors.size(), 2u);
    EXPECT_EQ(stats.processors[0].brand, brand);
    EXPECT_EQ(stats.processors[1].brand, brand);
  }
}

}  // namespace
}  // namespace vimo::frameworks
