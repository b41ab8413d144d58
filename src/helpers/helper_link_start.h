// The agent's launcher of remote helpers: a loopback listener, the helper launched in the console
// user's session, its connection back told from any other local user's by a one-time token (every
// connection is checked, side by side, until one sends it; the others are closed), the request
// written as the link's first line, and the link's tasks started (the command writer, the report
// reader and, for relay and WebCodecs, the desktop session-state loop). It hands back the running
// link; a launch that fails releases what it made: a helper already launched is killed with its
// process group and reaped (on the blocking pool) before the failure is handed back.
#pragma once

#include <chrono>
#include <memory>

#include "src/helpers/helper_process.h"
#include "src/remote_desktop/helper_launcher.h"

namespace vimo::helpers {

struct HelperLinkSettings {
  HelperLaunchOptions launch;
  // The helper connects back within `connect`; from the first connection, the token must come
  // within `authenticate`, on that connection or a later one.
  std::chrono::steady_clock::duration connect = std::chrono::seconds(15);
  std::chrono::steady_clock::duration authenticate = std::chrono::seconds(15);
  // How often the desktop session state is recorded for a relay or WebCodecs helper.
  std::chrono::steady_clock::duration diagnostics_period = std::chrono::seconds(2);
};

std::shared_ptr<HelperLauncher> loopback_helper_launcher(HelperLinkSettings settings = {});

}  // namespace vimo::helpers
