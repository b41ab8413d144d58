#include "src/platform/frameworks/sysctl.h"

#include <gtest/gtest.h>

#include <ctime>

#include "tests/support/temp_dir.h"
#include "tests/support/test_tls.h"

namespace vimo::frameworks {
namespace {

using testing::TempDir;
using testing::write_file;

TEST(SysctlStandin, AnswersFromThisHost) {
  TempDir empty;  // no override files
  auto version = sysctl_string("kern.osproductversion", empty.path());
  ASSERT_TRUE(version.ok()) << version.error().chain_text();
  EXPECT_FALSE(version->empty());
  auto raw = sysctl_by_name("kern.osproductversion", empty.path());
  ASSERT_TRUE(raw.ok());
  EXPECT_EQ(raw->back(), 0);  // a string value ends in NUL, as sysctlbyname gives it

  auto cpus = sysctl_integer("hw.physicalcpu", empty.path());
  ASSERT_TRUE(cpus.ok());
  EXPECT_GE(*cpus, 1);
  EXPECT_EQ(sysctl_by_name("hw.physicalcpu", empty.path())->size(), 4u);

  auto boot = sysctl_boot_time(empty.path());
  ASSERT_TRUE(boot.ok());
  EXPECT_GT(boot->seconds, 1000000000);
  EXPECT_LE(boot->seconds, static_cast<std::int64_t>(std::time(nullptr)));
}

TEST(SysctlStandin, StandinFilesOverrideTheHost) {
  TempDir dir;
  std::filesystem::create_directories(dir / "sysctl");
  write_file(dir / "sysctl" / "kern.osproductversion", "14.5\n");
  write_file(dir / "sysctl" / "hw.physicalcpu", "10");
  write_file(dir / "sysctl" / "kern.boottime", "1700000000");
  EXPECT_EQ(*sysctl_string("kern.osproductversion", dir.path()), "14.5");
  EXPECT_EQ(*sysctl_integer("hw.physicalcpu", dir.path()), 10);
  EXPECT_EQ(sysctl_boot_time(dir.path())->seconds, 1700000000);
  // A string value is cut at its first NUL.
  write_file(dir / "sysctl" / "kern.osproductversion", std::string("13.1\0junk", 9));
  EXPECT_EQ(*sysctl_string("kern.osproductversion", dir.path()), "13.1");
  write_file(dir / "sysctl" / "hw.physicalcpu", "many");
  EXPECT_EQ(sysctl_integer("hw.physicalcpu", dir.path()).error().chain_text(),
            "sysctl hw.physicalcpu: Invalid argument (os error 22)");
}

TEST(SysctlStandin, UnknownNamesFailAsOnTheMac) {
  TempDir dir;
  EXPECT_EQ(sysctl_by_name("kern.hostname", dir.path()).error().chain_text(),
            "sysctl kern.hostname: No such file or directory (os error 2)");
  EXPECT_EQ(sysctl_by_name("../../etc/passwd", dir.path()).error().code().value(), ENOENT);
}

}  // namespace
}  // namespace vimo::frameworks
