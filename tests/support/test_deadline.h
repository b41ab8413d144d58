// Every test runs under a deadline: the test programs' shared entry point (test_main.cpp) watches each
// test, and one that runs past its deadline is named, every thread's stack is printed, and the program
// fails at once, so that a hang costs its deadline and not the whole run's time-out.
//
// The deadline is 60 s unless the test suite sets its own, next to its tests:
//
//   VIMO_TEST_SUITE_DEADLINE(PatchSandboxTest, std::chrono::seconds(180));
//
// VIMO_TEST_DEADLINE_SECS in the environment sets the default for a run; VIMO_TEST_DEADLINE_SCALE
// (a factor, e.g. 2.5) stretches every deadline, for a machine slower than the ones the suites' own
// deadlines were set for.
#pragma once

#include <chrono>
#include <string>

namespace vimo::testing {

inline constexpr std::chrono::seconds kDefaultTestDeadline{60};

// Sets the deadline of every test of the suite named `suite` (the first argument of TEST/TEST_F; for a
// parameterized suite its name with the instantiation's prefix, or without it to cover them all).
// Returns true so that it can initialize a namespace-scope constant.
bool set_suite_deadline(const std::string& suite, std::chrono::seconds deadline);

// The deadline a test of `suite` runs under in this run (with the environment's default and scale).
std::chrono::milliseconds suite_deadline(const std::string& suite);

}  // namespace vimo::testing

#define VIMO_TEST_DEADLINE_CONCAT_(a, b) a##b
#define VIMO_TEST_DEADLINE_NAME_(suite) VIMO_TEST_DEADLINE_CONCAT_(vimo_test_suite_deadline_, suite)
#define VIMO_TEST_SUITE_DEADLINE(suite, deadline)                      \
  [[maybe_unused]] static const bool VIMO_TEST_DEADLINE_NAME_(suite) = \
      ::vimo::testing::set_suite_deadline(#suite, std::chrono::seconds(deadline))
