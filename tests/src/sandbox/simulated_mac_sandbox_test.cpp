// The simulated Mac as the sandbox tests see it: macOS directories writable, fake tools answering.
#include <grp.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "tests/support/process.h"

namespace {

namespace fs = std::filesystem;

TEST(SimulatedMac, RunsInsideTheSandboxAsRoot) {
  const char* marker = std::getenv("VIMO_SANDBOX");
  ASSERT_NE(marker, nullptr);
  EXPECT_STREQ(marker, "1");
  EXPECT_EQ(geteuid(), 0u);
  const group* wheel = getgrnam("wheel");
  ASSERT_NE(wheel, nullptr);
  EXPECT_EQ(wheel->gr_gid, 0u);
}

TEST(SimulatedMac, LibraryIsWritable) {
  const fs::path dir = "/Library/Application Support/vimo-sandbox-test";
  fs::create_directories(dir);
  { std::ofstream(dir / "probe") << "written"; }
  std::ifstream in(dir / "probe");
  std::string text;
  std::getline(in, text);
  EXPECT_EQ(text, "written");
  fs::remove_all(dir);
}

TEST(SimulatedMac, FakeSwVersAnswersAndIsConfigurable) {
  auto plain = vimo::testing::run_process({"/usr/bin/sw_vers", "-productVersion"});
  EXPECT_EQ(plain.status, 0);
  EXPECT_EQ(plain.out, "14.5\n");

  const fs::path config = "/var/lib/vimo-standin/sw_vers";
  { std::ofstream(config) << "ProductVersion=15.1\nBuildVersion=24B83\n"; }
  auto full = vimo::testing::run_process({"/usr/bin/sw_vers"});
  fs::remove(config);
  EXPECT_EQ(full.status, 0);
  EXPECT_EQ(full.out, "ProductName:\t\tmacOS\nProductVersion:\t\t15.1\nBuildVersion:\t\t24B83\n");

  auto bad = vimo::testing::run_process({"/usr/bin/sw_vers", "-bogus"});
  EXPECT_EQ(bad.status, 1);
}

}  // namespace
