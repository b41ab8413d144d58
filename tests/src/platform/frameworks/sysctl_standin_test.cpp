#include "src/platform/frameworks/sysctl_standin.h"

#include <time.h>

#include <ctime>

#include <gtest/gtest.h>

#include "src/platform/frameworks/sysctl.h"

#include "tests/support/temp_dir.h"

namespace vimo::frameworks {
namespace {

using sysctl_standin::ScopedDirectory;
using testing::TempDir;
using testing::write_file;

// The realtime clock's whole seconds less the boot clock's.
std::int64_t clock_boot_seconds() {
  timespec real{};
  timespec boot{};
  ::clock_gettime(CLOCK_REALTIME, &real);
  ::clock_gettime(CLOCK_BOOTTIME, &boot);
  return real.tv_sec - boot.tv_sec;
}

TEST(SysctlStandin, AnswersFromThisHost) {
  TempDir empty;  // no override files
  ScopedDirectory standin(empty.path());
  auto version = sysctl_string("kern.osproductversion");
  ASSERT_TRUE(version.ok()) << version.error().chain_text();
  EXPECT_FALSE(version->empty());
  auto raw = sysctl_by_name("kern.osproductversion");
  ASSERT_TRUE(raw.ok());
  EXPECT_EQ(raw->back(), 0);  // a string value ends in NUL, as sysctlbyname gives it

  auto cpus = sysctl_integer("hw.physicalcpu");
  ASSERT_TRUE(cpus.ok());
  EXPECT_GE(*cpus, 1);
  EXPECT_EQ(sysctl_by_name("hw.physicalcpu")->size(), 4u);

  const std::int64_t before = clock_boot_seconds();
  auto boot = sysctl_boot_time();
  const std::int64_t after = clock_boot_seconds();
  ASSERT_TRUE(boot.ok());
  EXPECT_GT(boot->seconds, 1000000000);
  EXPECT_LE(boot->seconds, static_cast<std::int64_t>(std::time(nullptr)));
  // The clocks' whole seconds may tick apart between two readings.
  EXPECT_TRUE(boot->seconds == before || boot->seconds == after) << boot->seconds << " " << before << " " << after;
  EXPECT_EQ(boot->microseconds, 0);
}

TEST(SysctlStandin, StandinFilesOverrideTheHost) {
  TempDir dir;
  ScopedDirectory standin(dir.path());
  std::filesystem::create_directories(dir / "sysctl");
  write_file(dir / "sysctl" / "kern.osproductversion", "14.5\n");
  write_file(dir / "sysctl" / "hw.physicalcpu", "10");
  write_file(dir / "sysctl" / "kern.boottime", "1700000000");
  EXPECT_EQ(*sysctl_string("kern.osproductversion"), "14.5");
  EXPECT_EQ(*sysctl_integer("hw.physicalcpu"), 10);
  EXPECT_EQ(sysctl_boot_time()->seconds, 1700000000);
  // A string value is cut at its first NUL.
  write_file(dir / "sysctl" / "kern.osproductversion", std::string("13.1\0junk", 9));
  EXPECT_EQ(*sysctl_string("kern.osproductversion"), "13.1");
  write_file(dir / "sysctl" / "hw.physicalcpu", "many");
  EXPECT_EQ(sysctl_integer("hw.physicalcpu").error().chain_text(),
            "sysctl hw.physicalcpu: Invalid argument (os error 22)");
}

TEST(SysctlStandin, ScopedDirectoryPutsBackThePreviousOne) {
  const auto outside = sysctl_standin::directory();
  TempDir outer, inner;
  std::filesystem::create_directories(outer / "sysctl");
  write_file(outer / "sysctl" / "kern.osproductversion", "14.5");
  {
    ScopedDirectory first(outer.path());
    {
      ScopedDirectory second(inner.path());
      EXPECT_EQ(sysctl_standin::directory(), inner.path());
      EXPECT_NE(*sysctl_string("kern.osproductversion"), "14.5");
    }
    EXPECT_EQ(*sysctl_string("kern.osproductversion"), "14.5");
  }
  EXPECT_EQ(sysctl_standin::directory(), outside);
}

TEST(SysctlStandin, UnknownNamesFailAsOnTheMac) {
  TempDir dir;
  ScopedDirectory standin(dir.path());
  EXPECT_EQ(sysctl_by_name("kern.hostname").error().chain_text(),
            "sysctl kern.hostname: No such file or directory (os error 2)");
  EXPECT_EQ(sysctl_by_name("../../etc/passwd").error().code().value(), ENOENT);
}

TEST(SysctlStandin, ProductVersionIsTheSimulatedMacs) {
  struct Case {
    const char* name;
    std::optional<std::string> simulated_mac;
    std::optional<std::string> sw_vers;
    std::optional<std::string> override_file;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"the simulated Mac's own version", "ProductName=macOS\nProductVersion=14.5\nBuildVersion=23F79\n", std::nullopt,
       std::nullopt, "14.5"},
      {"a test's sw_vers change wins", "ProductVersion=14.5\n", "ProductVersion=13.6.1\n", std::nullopt, "13.6.1"},
      {"sw_vers without the version keeps the Mac's", "ProductVersion=14.5\n", "BuildVersion=22G90\n", std::nullopt,
       "14.5"},
      {"a longer key is another key", "ProductVersionExtra=(a)\nProductVersion=14.5\n", "ProductVersionExtra=(b)\n",
       std::nullopt, "14.5"},
      {"the last line of a key counts", "ProductVersion=14.4\nProductVersion=14.5\n", std::nullopt, std::nullopt,
       "14.5"},
      {"the sysctl file overrides both", "ProductVersion=14.5\n", "ProductVersion=13.6\n", "12.7", "12.7"},
      {"sw_vers alone", std::nullopt, "ProductVersion=15.0\n", std::nullopt, "15.0"},
  };
  for (const auto& c : cases) {
    TempDir dir;
    ScopedDirectory standin(dir.path());
    if (c.simulated_mac) write_file(dir / "simulated-mac", *c.simulated_mac);
    if (c.sw_vers) write_file(dir / "sw_vers", *c.sw_vers);
    if (c.override_file) {
      std::filesystem::create_directories(dir / "sysctl");
      write_file(dir / "sysctl" / "kern.osproductversion", *c.override_file);
    }
    auto version = sysctl_string("kern.osproductversion");
    ASSERT_TRUE(version.ok()) << c.name;
    EXPECT_EQ(*version, c.expected) << c.name;
  }
}

}  // namespace
}  // namespace vimo::frameworks
