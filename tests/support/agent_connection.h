// The agent end of a test management server's agent connection, for test programs that play the
// agent: connects to 127.0.0.1:PORT at /api/agents/connect, writes every queued report as a text
// frame (each also logged as one "report TYPE" line under `log_target`) and hands each server text
// frame to `on_frame`, one at a time, in order. Returns when the connection fails or closes.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "src/base/runtime.h"
#include "src/net/agent_sender.h"

namespace vimo::testing {

using TextFrameHandler = std::function<Task<void>(std::string)>;

Task<void> serve_agent_connection(std::uint16_t port, AgentReceiver reports, TextFrameHandler on_frame,
                                  std::string log_target);

}  // namespace vimo::testing
