#include "src/platform/macos/status_line.h"

#include <unistd.h>

#include <gtest/gtest.h>

#include "tests/src/platform/macos/simulated_mac.h"

namespace vimo::platform {
namespace {

TEST(StatusLine, ShowsUidConsoleUserCaptureAndAccessibility) {
  testing::SimulatedMac mac;
  auto stat = mac.path() / "stat";
  auto write_stat = [&](const std::string& user) {
    vimo::testing::write_executable(stat, "#!/bin/sh\necho '" + user + "'\n");
  };
  StatusLineTools tools;
  tools.sw_vers = mac.sw_vers();
  tools.console.stat = stat;
  const std::string uid = std::to_string(::getuid());

  write_stat("alice");
  mac.grant(true, true);
  EXPECT_EQ(helper_status_line(tools),
            "macos: uid=" + uid + ", console_user=alice, capture=screencapturekit, accessibility=granted");

  write_stat("root");
  mac.set_version("12.2.1");
  mac.grant(true, false);
  EXPECT_EQ(helper_status_line(tools),
            "macos: uid=" + uid + ", console_user=<none>, capture=unavailable(macos<12.3), accessibility=NOT granted");

  tools.console.stat = mac.path() / "missing";
  EXPECT_EQ(helper_status_line(tools),
            "macos: uid=" + uid + ", console_user=<none>, capture=unavailable(macos<12.3), accessibility=NOT granted");
}

}  // namespace
}  // namespace vimo::platform
