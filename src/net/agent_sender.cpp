#include "src/net/agent_sender.h"

VIMO_INSTANTIATE_QUEUE(vimo::AgentMessage);

namespace vimo {

Task<SendResult<AgentMessage>> AgentSender::send(AgentMessage message) {
  if (!deadline_) co_return co_await QueueSender<AgentMessage>::send(std::move(message));
  // The wait works on copies, so that it never depends on this object staying where it is.
  std::shared_ptr<RoomDeadline> deadline = deadline_;
  QueueSender<AgentMessage> tx = *this;
  auto tried = tx.try_send(std::move(message));
  if (tried.ok() || !tx.is_open()) co_return tried;
  message = std::move(*tried.refused);
  while (true) {
    const auto until = deadline->get();
    if (RoomDeadline::Clock::now() >= until) {
      deadline->mark_passed();
      co_return SendResult<AgentMessage>{std::move(message)};
    }
    // A wait that the timer ends gives the message back; another round follows only when the
    // deadline has moved meanwhile.
    Task<SendOrTimeout<AgentMessage>> wait = send_until(tx, std::move(message), until);
    SendOrTimeout<AgentMessage> waited = co_await std::move(wait);
    if (waited.ended) co_return SendResult<AgentMessage>{std::move(waited.refused)};  // queued, or the queue closed
    message = std::move(waited.refused).value();
  }
}

}  // namespace vimo
