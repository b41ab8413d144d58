// The way everything in the service reports to the server: the sending end of the session's
// bounded outgoing queue, which the WebSocket forwarder drains.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <utility>

#include "shared/messages/agent_message.h"
#include "src/base/async_queue.h"

// The session's queue is compiled once, in agent_sender.cpp.
VIMO_EXTERN_QUEUE(vimo::AgentMessage);

namespace vimo {

inline constexpr std::size_t kAgentQueueCapacity = 64;

// The point past which nobody waits for room in a session's queue: the session's liveness
// deadline, moved whenever the session hears from the server. A server that stops reading fills
// the queue; without this, whoever waits for room (a command's handler, a periodic report) would
// hold the session for ever, and the session could not notice that the server is gone.
class RoomDeadline {
 public:
  using Clock = std::chrono::steady_clock;

  void set(Clock::time_point at) { at_.store(at.time_since_epoch().count(), std::memory_order_relaxed); }
  Clock::time_point get() const { return Clock::time_point(Clock::duration(at_.load(std::memory_order_relaxed))); }
  // Whether some wait for room has given up at the deadline.
  bool passed() const { return passed_.load(std::memory_order_relaxed); }
  void mark_passed() { passed_.store(true, std::memory_order_relaxed); }

 private:
  std::atomic<Clock::rep> at_{Clock::time_point::max().time_since_epoch().count()};
  std::atomic<bool> passed_{false};
};

// Cloneable; `send` waits while the queue is full and gives the message back once the forwarder
// has gone, or once the room deadline (when one is set) has passed, which it then marks as passed.
class AgentSender : public QueueSender<AgentMessage> {
 public:
  AgentSender() = default;
  explicit AgentSender(QueueSender<AgentMessage> sender) : QueueSender<AgentMessage>(std::move(sender)) {}

  // Every clone made from now on shares the deadline.
  void set_room_deadline(std::shared_ptr<RoomDeadline> deadline) { deadline_ = std::move(deadline); }

  Task<SendResult<AgentMessage>> send(AgentMessage message);

 private:
  std::shared_ptr<RoomDeadline> deadline_;
};

using AgentReceiver = QueueReceiver<AgentMessage>;

inline std::pair<AgentSender, AgentReceiver> make_agent_queue(std::size_t capacity = kAgentQueueCapacity) {
  auto [tx, rx] = make_queue<AgentMessage>(capacity);
  return {AgentSender(std::move(tx)), std::move(rx)};
}

}  // namespace vimo
