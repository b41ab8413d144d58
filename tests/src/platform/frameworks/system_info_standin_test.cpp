// The process table read from a /proc tree: names, arguments, executables, memory, CPU use and
// every state letter.
#include <unistd.h>

#include <gtest/gtest.h>

#include "src/platform/frameworks/system_info.h"

#include "tests/support/temp_dir.h"

namespace vimo::frameworks {
namespace {

namespace fs = std::filesystem;

// One process directory: its stat line (from the state on), command line and optionally exe.
void add_process(const fs::path& root, std::uint32_t pid, std::string_view comm, std::string_view after_comm,
                 std::string_view cmdline, std::optional<fs::path> exe = std::nullopt) {
  const fs::path dir = root / std::to_string(pid);
  fs::create_directories(dir);
  testing::write_file(dir / "stat", fmt::format("{} ({}) {}\n", pid, comm, after_comm));
  testing::write_file(dir / "cmdline", cmdline);
  testing::write_file(dir / "statm", "1000 25 10 1 0 100 0\n");
  if (exe) fs::create_symlink(*exe, dir / "exe");
}

// The fields after the name: state, then 18 fields up to starttime (utime and stime are 12 and 13).
std::string stat_fields(char state, std::uint64_t utime, std::uint64_t stime, std::uint64_t start) {
  return fmt::format("{} 1 1 1 0 -1 0 0 0 0 0 {} {} 0 0 20 0 1 0 {} 0 0", state, utime, stime, start);
}

TEST(ProcessTable, ReadsEachProcessOfTheTree) {
  testing::TempDir root;
  const double ticks = static_cast<double>(::sysconf(_SC_CLK_TCK));
  testing::write_file(root / "uptime", fmt::format("{:.2f} 0.00\n", 1000.0));
  // Started 10 s before now, used 5 s of CPU: 50 % over its life.
  const auto start = static_cast<std::uint64_t>((1000.0 - 10.0) * ticks);
  const auto half = static_cast<std::uint64_t>(2.5 * ticks);
  add_process(root.path(), 42, "a (b) c", stat_fields('S', half, half, start),
              std::string("sleep\0"
                          "100\0",
                          10),
              fs::path("/usr/bin/sleep"));
  add_process(root.path(), 7, "kthread", stat_fields('I', 0, 0, 0), "");
  fs::create_directories(root / "self");
  fs::create_directories(root / "12x");

  auto table = read_process_table(root.path());
  ASSERT_TRUE(table.ok()) << table.error().chain_text();
  ASSERT_EQ(table->size(), 2u);
  const ProcessEntry& sleep = (*table)[0].pid == 42 ? (*table)[0] : (*table)[1];
  const ProcessEntry& kthread = (*table)[0].pid == 42 ? (*table)[1] : (*table)[0];
  EXPECT_EQ(sleep.name, "a (b) c");
  EXPECT_EQ(sleep.cmd, (std::vector<std::string>{"sleep", "100"}));
  EXPECT_EQ(sleep.exe, std::optional<std::string>("/usr/bin/sleep"));
  EXPECT_NEAR(sleep.cpu_percent, 50.0, 0.5);
  EXPECT_EQ(sleep.memory_bytes, 25u * static_cast<std::uint64_t>(::sysconf(_SC_PAGESIZE)));
  EXPECT_EQ(process_status_name(sleep.status), "Sleep");
  EXPECT_EQ(kthread.exe, std::nullopt);
  EXPECT_TRUE(kthread.cmd.empty());
  EXPECT_EQ(process_status_name(kthread.status), "Idle");

  EXPECT_FALSE(read_process_table(root / "missing").ok());
}

TEST(ProcessTable, NamesEveryStateLetter) {
  const std::pair<char, std::string> cases[] = {
      {'R', "Run"},          {'S', "Sleep"},   {'D', "UninterruptibleDiskSleep"},
      {'T', "Stop"},         {'t', "Tracing"}, {'Z', "Zombie"},
      {'X', "Dead"},         {'I', "Idle"},    {'W', "Waking"},
      {'K', "Wakekill"},     {'P', "Parked"},  {'L', "LockBlocked"},
      {'x', "Unknown(120)"},
  };
  for (const auto& [code, name] : cases) EXPECT_EQ(process_status_name(process_status_from_code(code)), name) << code;
}

TEST(ProcessTable, TheHostsTableHoldsThisProcess) {
  auto table = read_process_table();
  ASSERT_TRUE(table.ok());
  bool found = false;
  for (const auto& p : *table) found = found || p.pid == static_cast<std::uint32_t>(::getpid());
  EXPECT_TRUE(found);
}

}  // namespace
}  // namespace vimo::frameworks
