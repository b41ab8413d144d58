// The start of one remote-desktop session in a remote helper: a one-shot loopback listener, the
// helper launched in the console user's session, its connection back checked by a one-time token,
// the request that asked for the session written as the link's first line, the link's tasks
// started, and the link registered for the session's commands. A start that fails tells the
// server the session closed.
//
// Commands that arrive while a start runs are parked in `RemoteDesktopState`: the arms park them
// and `finish_helper_start` takes them under the same locks, so none falls between.
#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <string>

#include <boost/asio/thread_pool.hpp>

#include "shared/messages/server_message.h"
#include "src/base/runtime.h"
#include "src/helpers/helper_process.h"
#include "src/net/agent_sender.h"
#include "src/remote_desktop/session_state.h"

namespace vimo::helpers {

struct HelperStartTimings {
  std::chrono::steady_clock::duration connect = std::chrono::seconds(15);
  std::chrono::steady_clock::duration authenticate = std::chrono::seconds(15);
  // A helper told to close during its start is killed this long after.
  std::chrono::steady_clock::duration close_kill_delay = std::chrono::seconds(5);
  std::chrono::steady_clock::duration diagnostics_period = std::chrono::seconds(2);
  // The longest a parked command waits for room in the new link.
  std::chrono::steady_clock::duration send_limit = std::chrono::seconds(5);

  static HelperStartTimings from(const HelperStartSettings& s) {
    return {s.connect, s.authenticate, s.close_kill_delay, s.diagnostics_period, s.send_limit};
  }
};

// What every start of a server session shares.
struct HelperStartContext {
  std::string device_id;
  AgentSender sender;
  std::shared_ptr<std::atomic<bool>> adhoc_mode;
  std::shared_ptr<RemoteDesktopState> registries;
  boost::asio::thread_pool* blocking = nullptr;
  std::shared_ptr<const HelperLaunchOptions> launch = std::make_shared<HelperLaunchOptions>();
  HelperStartTimings timings;
};

// Marks a start under way for the session id; called before the start task is spawned, so that
// the session's next commands are parked for it.
Task<void> begin_helper_start(RemoteDesktopState& registries, const std::string& session_id);

// The three start tasks; each runs to its end once and owns its inputs. The operator name is not
// handed on (the first line carries null) and the capture backend is "auto".
Task<void> start_helper_session(HelperStartContext ctx, server::RemoteDesktopWebCodecsRequest request);
Task<void> start_webrtc_helper_session(HelperStartContext ctx, server::RemoteDesktopRequest request);
Task<void> start_relay_helper_session(HelperStartContext ctx, server::RemoteDesktopRelayRequest request);

}  // namespace vimo::helpers
