#include "src/service/forwarder.h"

#include <random>

#include <boost/asio/this_coro.hpp>

#include "src/service/deadline_receive.h"
#include "src/service/report_timers.h"

namespace vimo {

namespace {

bool coin_flip() {
  thread_local std::minstd_rand rng{std::random_device{}()};
  return (rng() & 1U) != 0;
}

enum class Visibility { None, Visible, Ended };

Visibility adhoc_effect(const AgentMessage& message) {
  if (std::holds_alternative<agent::RemoteDesktopFrame>(message) ||
      std::holds_alternative<agent::RemoteDesktopVideoChunk>(message) ||
      std::holds_alternative<agent::TerminalOutput>(message)) {
    return Visibility::Visible;
  }
  if (const auto* diagnostic = std::get_if<agent::RemoteDesktopDiagnostic>(&message)) {
    return diagnostic->code == "peer_connected" ? Visibility::Visible : Visibility::None;
  }
  if (std::holds_alternative<agent::RemoteDesktopClosed>(message) ||
      std::holds_alternative<agent::TerminalClosed>(message)) {
    return Visibility::Ended;
  }
  return Visibility::None;
}

// A text of more than this is not kept as the next one's room.
constexpr std::size_t kKeptWriterRoom = 1 << 20;

class Forwarder {
 public:
  explicit Forwarder(ForwarderInputs inputs) : inputs_(std::move(inputs)) {}

  Task<void> run() {
    auto start = JitteredInterval::Clock::now();
    JitteredInterval ping(start, inputs_.ping_interval, inputs_.ping_interval);
    // Waits on the forwarder's strand with one timer for its whole run, so a message that arrives
    // while the forwarder waits wakes it without a timer of its own.
    DeadlineReceiver<AgentMessage> wait(co_await boost::asio::this_coro::executor);
    while (true) {
      auto cs = co_await boost::asio::this_coro::cancellation_state;
      if (cs.cancelled() != boost::asio::cancellation_type::none) co_return;
      const auto now = JitteredInterval::Clock::now();
      const bool ping_due = ping.due(now);
      std::optional<AgentMessage> message;
      // When both are ready, which one is looked at first is chosen at random.
      if (!ping_due || coin_flip()) message = inputs_.queue.try_receive();
      if (ping_due && !message) {
        ping.take(JitteredInterval::Clock::now());
        if (!(co_await inputs_.sink->ping()).ok()) co_return;
        continue;
      }
      if (message) {
        if (!co_await forward(std::move(*message))) co_return;
        continue;
      }
      auto next = co_await wait.receive(inputs_.queue, ping.deadline());
      if (std::holds_alternative<ReceiveTimedOut>(next)) continue;  // nothing was taken
      if (std::holds_alternative<QueueEnded>(next)) co_return;      // every sender is gone
      if (!co_await forward(std::move(std::get<AgentMessage>(next)))) co_return;
    }
  }

 private:
  // False when the connection can no longer be written.
  Task<bool> forward(AgentMessage message) {
    co_await inputs_.features.on_sent(message);
    if (inputs_.adhoc->mode->load(std::memory_order_relaxed)) co_await adhoc_bookkeeping(message);

    // The text is written from the forwarder's own buffer, whose room is kept from one message
    // to the next.
    writer_.clear();
    serialize_agent_message(message, writer_);
    const bool written = (co_await inputs_.sink->write_text(writer_.view())).ok();
    writer_.clear();
    writer_.shrink_if_above(kKeptWriterRoom);
    co_return written;
  }

  Task<void> adhoc_bookkeeping(const AgentMessage& message) {
    const auto effect = adhoc_effect(message);
    if (effect == Visibility::None) co_return;
    const std::string* id = agent_message_session_id(message);
    if (id == nullptr) co_return;
    if (effect == Visibility::Visible) {
      auto names = co_await inputs_.adhoc->operator_names.lock();
      auto it = names->find(*id);
      if (it == names->end()) co_return;
      std::optional<std::string> name = std::move(it->second);
      names->erase(it);
      if (name) {
        inputs_.adhoc->banner().set_adhoc_session_info(*id, *name);
        banner_session_ = *id;
      }
      co_return;
    }
    {
      auto names = co_await inputs_.adhoc->operator_names.lock();
      names->erase(*id);
    }
    if (banner_session_ && *banner_session_ == *id) {
      inputs_.adhoc->banner().clear_adhoc_session_info(*id);
      banner_session_.reset();
    }
  }

  ForwarderInputs inputs_;
  std::optional<std::string> banner_session_;
  json::JsonWriter writer_{128};
};

}  // namespace

Task<void> websocket_forwarder(ForwarderInputs inputs) {
  Forwarder forwarder(std::move(inputs));
  co_await forwarder.run();
}

}  // namespace vimo
