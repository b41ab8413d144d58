// Steps of a test taken as a local user who is not root, in a child process with that user's
// ids: what another user of the machine could do to the files root keeps in shared places.
#pragma once

#include <grp.h>
#include <sys/types.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <functional>
#include <string>

#include "tests/support/forked_call.h"

namespace vimo::testing {

// The unprivileged second user of the simulated Mac (needs no account for file work).
inline constexpr uid_t kOtherUid = 2001;

// Runs `step` as `uid` (its group the same number, no supplementary groups) and gives back its
// text; "" means the step did what it tried.
inline std::string as_user(uid_t uid, const std::function<std::string()>& step) {
  auto text = run_forked_within(std::chrono::seconds(30), [&]() -> std::string {
    if (::setgroups(0, nullptr) != 0 || ::setresgid(uid, uid, uid) != 0 || ::setresuid(uid, uid, uid) != 0) {
      return std::string("cannot take on uid: ") + std::strerror(errno);
    }
    return step();
  });
  return text ? *text : "the step did not finish";
}

// "" when `rc` is 0, else the call's name and errno's text.
inline std::string call_text(int rc, const char* what) {
  return rc == 0 ? std::string() : std::string(what) + ": " + std::strerror(errno);
}

}  // namespace vimo::testing
