// The session's sender when its queue is full: it waits for room until the room deadline, which
// may move meanwhile, and gives the message back untouched when the deadline passes.
#include "src/net/agent_sender.h"

#include <gtest/gtest.h>

#include "src/base/async_sync.h"
#include "src/base/runtime.h"

namespace vimo {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

AgentMessage chunk(std::uint32_t seq) {
  return agent::FileDownloadChunk{.device_id = "d",
                                  .session_id = "s",
                                  .transfer_id = "t",
                                  .seq = seq,
                                  .data_base64 = std::string(65'536, 'A'),
                                  .envelope = Envelope{}};
}

bool same(const std::optional<AgentMessage>& got, const AgentMessage& want) {
  return got && got->kinds() == want.kinds();
}

class AgentSenderTest : public ::testing::Test {
 protected:
  std::unique_ptr<Runtime> rt = std::move(*Runtime::create({2, 2}));
};

TEST_F(AgentSenderTest, FullQueueGivesTheMessageBackAtTheDeadline) {
  rt->block_on([]() -> Task<void> {
    auto [tx, rx] = make_agent_queue(1);
    auto room = std::make_shared<RoomDeadline>();
    tx.set_room_deadline(room);
    EXPECT_TRUE((co_await tx.send(chunk(0))).ok());
    room->set(Clock::now() + 30ms);
    auto refused = co_await tx.send(chunk(1));
    EXPECT_FALSE(refused.ok());
    EXPECT_TRUE(same(refused.refused, chunk(1)));
    EXPECT_TRUE(room->passed());
    // Only the first is queued.
    EXPECT_EQ(rx.size(), 1U);
  }());
}

TEST_F(AgentSenderTest, ADeadlineMovedWhileWaitingKeepsTheMessage) {
  rt->block_on([]() -> Task<void> {
    auto [tx, rx] = make_agent_queue(1);
    auto room = std::make_shared<RoomDeadline>();
    tx.set_room_deadline(room);
    EXPECT_TRUE((co_await tx.send(chunk(0))).ok());
    const auto first_deadline = Clock::now() + 300ms;
    room->set(first_deadline);
    auto sending = TaskHandle::spawn(co_await boost::asio::this_coro::executor, [](AgentSender s) -> Task<void> {
      EXPECT_TRUE((co_await s.send(chunk(1))).ok());
    }(tx));
    // The sender waits with the first deadline; the session then hears from the server.
    co_await sleep_for(20ms);
    room->set(Clock::now() + 30s);
    // Room only once the first deadline has passed: the second round of the wait queues the message.
    while (Clock::now() < first_deadline + 50ms) co_await sleep_for(20ms);
    EXPECT_FALSE(room->passed());
    EXPECT_TRUE(same(rx.try_receive(), chunk(0)));
    EXPECT_TRUE(co_await sending.wait_for(10s));
    EXPECT_TRUE(same(rx.try_receive(), chunk(1)));
    EXPECT_FALSE(room->passed());
  }());
}

}  // namespace
}  // namespace vimo
