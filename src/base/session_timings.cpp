#include "src/base/session_timings.h"

namespace vimo {

SessionTimings SessionTimings::scaled(Duration unit) {
  SessionTimings t;
  t.time_unit = unit;
  t.connect_timeout = unit * 30;
  t.watchdog = unit * 90;
  t.ping = unit * 30;
  t.capability_poll = unit * 10;
  t.forwarder_grace = unit / 4;
  t.discovery_grace = unit * 2;
  t.helper_kill_delay = unit * 5;
  t.helper_send_limit = unit * 5;
  return t;
}

}  // namespace vimo
