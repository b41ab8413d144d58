// Network namespaces a test makes for itself (`ip netns add`), entered by a thread of the test.
#pragma once

#include <fcntl.h>
#include <sched.h>

#include <functional>
#include <string>
#include <thread>

#include "src/base/unique_fd.h"

namespace vimo::testing {

// Runs `body` on a thread that has entered the network namespace `name` (/run/netns/NAME);
// threads and processes it starts stay there too. False when the namespace could not be entered.
inline bool in_netns(const std::string& name, const std::function<void()>& body) {
  bool entered = false;
  std::thread worker([&] {
    UniqueFd ns(::open(("/run/netns/" + name).c_str(), O_RDONLY | O_CLOEXEC));
    if (!ns || ::setns(ns.get(), CLONE_NEWNET) != 0) return;
    entered = true;
    body();
  });
  worker.join();
  return entered;
}

}  // namespace vimo::testing
