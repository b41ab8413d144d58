// Users of the simulated Mac, made inside the sandbox only (its /etc is a copy-on-write layer).
#pragma once

#include <pwd.h>
#include <sys/types.h>

#include <string>

#include <gtest/gtest.h>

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

}  // namespace vimo::testing
