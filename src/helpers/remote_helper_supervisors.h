// The supervisors of the remote helper's session: each runs its transport's session to the end,
// reports a failure or a fault of it, tells the service the session is over, and then signals the
// helper that its session has finished, so that the helper exits.
//
//   Task<Status> body = pipelines.relay(std::move(inputs));
//   Task<void> supervised = helper_session_supervisor(HelperTransport::Relay, std::move(supervision),
//                                                     std::move(body));
//   state.session_task = TaskHandle::spawn(executor, std::move(supervised));
//
// An aborted supervisor (the service closed the session, or the helper is going) says nothing at
// all: its session's end is the helper's to report.
#pragma once

#include <string>
#include <variant>

#include "src/base/async_queue.h"
#include "src/base/error.h"
#include "src/base/runtime.h"
#include "src/helpers/helper_link.h"
#include "src/net/agent_sender.h"

namespace vimo::helpers {

// The session-finished signal: one unit message per ended session, room for one.
using SessionDoneSender = QueueSender<std::monostate>;
using SessionDoneReceiver = QueueReceiver<std::monostate>;

// What every supervisor is given.
struct SupervisedSession {
  std::string device_id;
  std::string session_id;
  AgentSender outgoing;
  SessionDoneSender session_done;
};

// The relay and WebCodecs supervisors: their session ends with a status. An error or a fault is
// logged and becomes the close report's detail; a clean end sends the report without one.
Task<void> helper_session_supervisor(HelperTransport transport, SupervisedSession supervised, Task<Status> session);

// The WebRTC supervisor: its session reports its own close, so only a fault sends one here.
Task<void> helper_webrtc_session_supervisor(SupervisedSession supervised, Task<void> session);

}  // namespace vimo::helpers
