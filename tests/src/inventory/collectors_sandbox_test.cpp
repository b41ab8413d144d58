// The local users and the interface inventory on the simulated Mac: `dscl` over its user file, the
// console user from `stat`, the interfaces from this host's `ifconfig`.
#include <filesystem>

#include <gtest/gtest.h>

#include "src/inventory/collectors.h"
#include "src/platform/network_interfaces.h"

#include "tests/support/temp_dir.h"

namespace vimo::inventory {
namespace {

namespace fs = std::filesystem;
using vimo::testing::write_file;

const fs::path kStandin = "/var/lib/vimo-standin";

class SimulatedMacUsers : public ::testing::Test {
 protected:
  void TearDown() override {
    fs::remove(kStandin / "users");
    fs::remove(kStandin / "console_user");
  }
};

TEST_F(SimulatedMacUsers, TheMacsOwnAccountsLeaveOnlyRealUsers) {
  fs::create_directories(kStandin);
  write_file(kStandin / "console_user", "alice\n");
  EXPECT_EQ(list_local_users(), (std::vector<OsUser>{{"alice", true}}));
}

TEST_F(SimulatedMacUsers, AUserFileOfTheTest) {
  fs::create_directories(kStandin);
  write_file(kStandin / "users",
             "##\n# User Database\n##\n"
             "nobody:*:-2:-2:Unprivileged User:/var/empty:/usr/bin/false\n"
             "root:*:0:0:System Administrator:/var/root:/bin/sh\n"
             "daemon:*:1:1:System Services:/var/root:/usr/bin/false\n"
             "_www:*:70:70:World Wide Web Server:/Library/WebServer:/usr/bin/false\n"
             "zoe:*:503:20:Zoe:/Users/zoe:/bin/zsh\n"
             "bob:*:502:20:Bob:/Users/bob:/bin/zsh\n"
             "alice:*:501:20:Alice:/Users/alice:/bin/zsh\n"
             "ghost:*:-1:20:Ghost:/var/empty:/usr/bin/false\n");
  write_file(kStandin / "console_user", "bob\n");
  EXPECT_EQ(list_local_users(), (std::vector<OsUser>{{"alice", false}, {"bob", true}, {"zoe", false}}));
  // At the login window the console belongs to root: nobody is current.
  write_file(kStandin / "console_user", "root\n");
  EXPECT_EQ(list_local_users(), (std::vector<OsUser>{{"alice", false}, {"bob", false}, {"zoe", false}}));
}

TEST(SimulatedMacSoftware, WithoutHomebrewTheListIsEmpty) {
  // The simulated Mac has no brew unless a test puts one there.
  if (fs::exists("/usr/local/bin/brew") || fs::exists("/opt/homebrew/bin/brew")) GTEST_SKIP() << "brew is present";
  const SoftwareSnapshot sw = build_software_snapshot();
  EXPECT_TRUE(sw.installed_apps.empty());
  EXPECT_EQ(sw.agent_version, "0.1.0");
}

TEST(SimulatedMacInterfaces, TelemetryCarriesTheInterfaces) {
  const Telemetry t = build_telemetry();
  EXPECT_EQ(t.net_iface_count, t.network_interfaces.size());
  EXPECT_GT(t.mem_total_bytes, 0u);
  EXPECT_GT(t.cpu_cores, 0u);
  EXPECT_GT(t.disk_total_bytes, 0u);
  EXPECT_FALSE(t.os_version.empty());
}

}  // namespace
}  // namespace vimo::inventory
