// Host names of the simulated Mac: entries added to its /etc/hosts (a copy-on-write layer, so the
// host's own file is never touched).
#pragma once

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>

#include <gtest/gtest.h>

namespace vimo::testing {

// A name other than "localhost" that resolves to 127.0.0.1: a server reached by it is, for the
// agent's rules, on another machine, yet the test still sees every connection made to it.
inline constexpr const char* kOtherHostName = "rmm-spare.test";

inline void add_other_host_name() {
  ASSERT_NE(std::getenv("VIMO_SANDBOX"), nullptr) << "runs inside tests/sandbox/run";
  std::ifstream in("/etc/hosts");
  const std::string hosts((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (hosts.find(std::string(" ") + kOtherHostName + "\n") != std::string::npos) return;
  std::ofstream out("/etc/hosts", std::ios::app);
  out << "\n127.0.0.1 " << kOtherHostName << "\n";
  ASSERT_TRUE(out.good());
}

}  // namespace vimo::testing
