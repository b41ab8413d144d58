// The way everything in the service reports to the server: the sending end of the session's
// bounded outgoing queue, which the WebSocket forwarder drains.
#pragma once

#include <cstddef>

#include "shared/messages/agent_message.h"
#include "src/base/async_queue.h"

namespace vimo {

inline constexpr std::size_t kAgentQueueCapacity = 64;

// Cloneable; `send` waits while the queue is full and gives the message back once the forwarder
// has gone.
using AgentSender = QueueSender<AgentMessage>;
using AgentReceiver = QueueReceiver<AgentMessage>;

inline std::pair<AgentSender, AgentReceiver> make_agent_queue(std::size_t capacity = kAgentQueueCapacity) {
  return make_queue<AgentMessage>(capacity);
}

}  // namespace vimo
