// Every timing of one server session, as durations, each with its own setting and its documented
// length by default. A test sets the ones it is about and puts the others out of its way.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>

namespace vimo {

struct SessionTimings {
  using Duration = std::chrono::steady_clock::duration;

  // The length of one second of the documented timings. The texts that name a timing count in
  // this unit, so a test that shortens it with the watchdog still reads "90s"; the report timers
  // left unset, a heartbeat period the server sets and the reconnect back-off count in it too.
  Duration time_unit = std::chrono::seconds(1);
  Duration connect_timeout = std::chrono::seconds(30);
  Duration watchdog = std::chrono::seconds(90);
  Duration ping = std::chrono::seconds(30);
  Duration capability_poll = std::chrono::seconds(10);
  Duration forwarder_grace = std::chrono::milliseconds(250);
  Duration discovery_grace = std::chrono::seconds(2);
  Duration helper_kill_delay = std::chrono::seconds(5);
  // How long the teardown waits for room in a helper's link queue.
  Duration helper_send_limit = std::chrono::seconds(5);

  // One periodic report's timer: its first firing after the start-up, then its period.
  struct ReportTimer {
    Duration first_delay;
    Duration period;
  };
  // The periodic reports' timers. Unset, each has its documented first delay (phased per device
  // id) and period, counted in `time_unit`. A heartbeat period the server sets counts in
  // `time_unit` whatever this says.
  std::optional<ReportTimer> heartbeat_timer;
  std::optional<ReportTimer> telemetry_timer;
  std::optional<ReportTimer> inventory_timer;
  std::optional<ReportTimer> patch_scan_timer;

  // How many units `d` is (whole units, rounded down).
  std::int64_t in_units(Duration d) const { return d / time_unit; }
};

}  // namespace vimo
