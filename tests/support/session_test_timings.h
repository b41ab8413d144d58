// Session timings for tests: no timer of the session fires by itself while a test runs, so that a
// test shortens only the timers it is about, and a loaded machine trips none of the others.
#pragma once

#include <chrono>

#include "src/base/session_timings.h"

namespace vimo::testing {

// Further away than any test runs.
inline constexpr std::chrono::hours kNeverInATest{1};

// The watchdog, the pings, the capability polls and every periodic report an hour away; the
// connect time-out and the teardown's bounds at their documented lengths.
inline SessionTimings quiet_session_timings() {
  SessionTimings t;
  t.watchdog = kNeverInATest;
  t.ping = kNeverInATest;
  t.capability_poll = kNeverInATest;
  const SessionTimings::ReportTimer never{kNeverInATest, kNeverInATest};
  t.heartbeat_timer = never;
  t.telemetry_timer = never;
  t.inventory_timer = never;
  t.patch_scan_timer = never;
  return t;
}

}  // namespace vimo::testing
