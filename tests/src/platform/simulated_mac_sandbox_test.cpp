// The simulated Mac as the sandbox tests need it. Every test of this binary changes macOS paths and
// runs the fake macOS tools, which outside tests/sandbox/run would be the host's own: the binary
// refuses to run a test there.
#include <unistd.h>

#include <cstdlib>
#include <cstring>

#include <gtest/gtest.h>

#include "src/platform/simulated_mac.h"

namespace vimo {
namespace {

class InsideTheSimulatedMac : public ::testing::Environment {
 public:
  void SetUp() override {
    const char* marker = std::getenv("VIMO_SANDBOX");
    if (marker == nullptr || std::strcmp(marker, "1") != 0) {
      GTEST_FAIL() << "these tests change macOS paths and run macOS tools: run them inside the simulated Mac, "
                      "as root (tests/sandbox/run "
                   << ::testing::internal::GetArgvs()[0] << " ...)";
    }
  }
};

[[maybe_unused]] ::testing::Environment* const kInsideTheSimulatedMac =
    ::testing::AddGlobalTestEnvironment(new InsideTheSimulatedMac);

TEST(SimulatedMac, ChangesAreAllowedInside) {
  for (const char* subcommand : {"install", "uninstall", "enroll"}) {
    EXPECT_TRUE(platform::may_change_this_mac(subcommand).ok()) << subcommand;
  }
}

}  // namespace
}  // namespace vimo
