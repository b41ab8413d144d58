// Users of the simulated Mac, made inside the sandbox only (its /etc is a copy-on-write layer).
#pragma once

#include <pwd.h>
#include <sys/types.h>
#include <unistd.h>

#include <string>

#include <gtest/gtest.h>

#include "src/helpers/macos_helper.h"

#include "tests/support/eventually.h"
#include "tests/support/process.h"

namespace vimo::testing {

// The user's uid, the user made first (without a home directory) when missing.
inline uid_t sandbox_user(const std::string& name) {
  if (::getpwnam(name.c_str()) == nullptr) {
    auto made = run_process({"/usr/sbin/useradd", "-M", "-K", "UID_MIN=600", name});
    EXPECT_EQ(made.status, 0) << made.err;
  }
  const passwd* pw = ::getpwnam(name.c_str());
  return pw != nullptr ? pw->pw_uid : 0;
}

// Ends every desktop helper a test's agent started in a console user's session (the service's end
// leaves them running, as launchd would until the user logs out), so the next test's agent starts
// its own and does not find one of another user serving the socket.
inline void end_desktop_helpers() {
  run_process({"/usr/bin/pkill", "-KILL", "-f", "macos-desktop-helper$"});
  eventually([] { return run_process({"/usr/bin/pgrep", "-f", "macos-desktop-helper$"}).status != 0; });
  ::unlink(macos_helper::kSocketPath);
}

}  // namespace vimo::testing
