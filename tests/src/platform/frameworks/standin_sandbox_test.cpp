// Inside the simulated Mac the stand-ins and the fake tools tell the same Mac, not the host.
#include <unistd.h>

#include <gtest/gtest.h>

#include "src/platform/frameworks/standin_directory.h"
#include "src/platform/frameworks/sysctl.h"
#include "src/platform/frameworks/system_stats.h"

#include "tests/support/process.h"
#include "tests/support/temp_dir.h"

namespace vimo::frameworks {
namespace {

namespace fs = std::filesystem;

const fs::path kSwVersState{"/var/lib/vimo-standin/sw_vers"};

std::string sw_vers_version() {
  auto out = testing::run_process({"/usr/bin/sw_vers", "-productVersion"});
  EXPECT_EQ(out.status, 0) << out.err;
  if (!out.out.empty() && out.out.back() == '\n') out.out.pop_back();
  return out.out;
}

TEST(StandinsOnTheMac, VersionAgreesWithSwVers) {
  ASSERT_NE(std::getenv("VIMO_SANDBOX"), nullptr) << "runs inside tests/sandbox/run";
  fs::remove(kSwVersState);
  ASSERT_EQ(standin_directory(), fs::path("/var/lib/vimo-standin"));
  for (const std::string& changed : {std::string(), std::string("13.6.1")}) {
    if (!changed.empty()) testing::write_file(kSwVersState, "ProductVersion=" + changed + "\n");
    const std::string tool = sw_vers_version();
    EXPECT_EQ(tool, changed.empty() ? "14.5" : changed);
    auto version = sysctl_string("kern.osproductversion");
    ASSERT_TRUE(version.ok()) << version.error().chain_text();
    EXPECT_EQ(*version, tool);
  }
  fs::remove(kSwVersState);
}

TEST(StandinsOnTheMac, ProcessorIsTheMacs) {
  const SystemStats stats = read_system_stats();
  ASSERT_FALSE(stats.processors.empty());
  for (const auto& p : stats.processors) EXPECT_EQ(p.brand, "Apple M2");
}

}  // namespace
}  // namespace vimo::frameworks
