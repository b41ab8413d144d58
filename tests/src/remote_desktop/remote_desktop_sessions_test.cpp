// The teardown of a server session's remote helpers, and the order of the candidates parked for a
// helper while it started.
#include "src/remote_desktop/remote_desktop_sessions.h"

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "src/base/async_queue.h"
#include "src/base/block_on.h"
#include "src/logging/logging.h"

#include "tests/support/block.h"
#include "tests/support/fake_desktop_helpers.h"
#include "tests/support/fake_helper_launcher.h"
#include "tests/support/log_lines.h"

namespace vimo {
namespace {

using namespace std::chrono_literals;

class RemoteDesktopTeardown : public ::testing::Test {
 protected:
  void SetUp() override {
    auto runtime = Runtime::create(Runtime::Options{.worker_threads = 1, .blocking_threads = 2});
    ASSERT_TRUE(runtime.ok());
    rt_ = std::move(runtime).value();
  }
  void TearDown() override {
    launcher_->abandon();
    rt_->shutdown();
  }

  // A helper that never reads its link, which is full already.
  QueueReceiver<ServerMessage> register_stuck_helper(const std::string& session_id) {
    auto [tx, rx] = make_queue<ServerMessage>(1);
    EXPECT_TRUE(tx.try_send(ServerMessage{server::RemoteFilesClose{.session_id = "filler"}}).ok());
    launcher_->answer(session_id, std::move(tx));
    EXPECT_TRUE(testing::start_and_register(*rt_, *sessions_, session_id, sender_));
    return std::move(rx);
  }

  std::unique_ptr<Runtime> rt_;
  std::shared_ptr<testing::FakeDesktopHelpers> desktop_ = std::make_shared<testing::FakeDesktopHelpers>();
  std::shared_ptr<testing::FakeHelperLauncher> launcher_ = std::make_shared<testing::FakeHelperLauncher>();
  std::shared_ptr<RemoteDesktopSessions> sessions_ = std::make_shared<RemoteDesktopSessions>(launcher_, desktop_);
  AgentSender sender_ = make_agent_queue().first;
};

TEST_F(RemoteDesktopTeardown, StuckHelpersCostTheTeardownOneBoundNotOneEach) {
  constexpr int kStuck = 5;
  std::vector<QueueReceiver<ServerMessage>> links;
  for (int i = 0; i < kStuck; ++i) links.push_back(register_stuck_helper("s" + std::to_string(i)));

  log::CapturedLog log("vimo_agent::run=warn");
  SessionTimings timings;
  timings.helper_send_limit = 1500ms;
  timings.helper_kill_delay = 1h;
  const auto started = std::chrono::steady_clock::now();
  testing::block(*rt_, sessions_->shutdown(timings));
  const auto took = std::chrono::steady_clock::now() - started;

  // Every close waited its whole bound, side by side with the others.
  EXPECT_GE(took, timings.helper_send_limit);
  EXPECT_LT(took, 2 * timings.helper_send_limit) << "the closes waited one after another";
  EXPECT_EQ(testing::matching(log, "remote helper link stayed full; dropping its close").size(),
            static_cast<std::size_t>(kStuck));
  EXPECT_EQ(desktop_->kills.size(), static_cast<std::size_t>(kStuck));
  // Each link was let go after its filler: no close got in, and nothing waits on it any more.
  for (auto& link : links) {
    EXPECT_TRUE(link.try_receive().has_value());
    Task<std::optional<ServerMessage>> next = link.receive();
    EXPECT_FALSE(block_on(rt_->executor(), std::move(next)).has_value());
  }
}

Task<void> give_candidate(std::shared_ptr<RemoteDesktopSessions> sessions, std::string candidate) {
  server::RemoteDesktopIce ice;
  ice.session_id = "s1";
  ice.candidate = std::move(candidate);
  co_await sessions->ice(std::move(ice));
}

TEST_F(RemoteDesktopTeardown, CandidatesDuringTheReplayOfParkedOnesFollowThem) {
  // Room waits far past the test's own steps, so that no candidate is dropped on the way.
  RemoteDesktopSettings settings;
  settings.send_limit = 1h;
  sessions_ = std::make_shared<RemoteDesktopSessions>(launcher_, desktop_, settings);
  RemoteDesktopScope scope;
  scope.device_id = "dev-1";
  scope.sender = sender_;
  scope.blocking = &rt_->blocking_pool();
  server::RemoteDesktopRequest webrtc;
  webrtc.session_id = "s1";
  RemoteDesktopSessions::Request request = std::move(webrtc);
  testing::block(*rt_, sessions_->start(std::move(scope), std::move(request)));
  auto give = [&](const char* c) {
    std::string candidate = c;
    Task<void> giving = give_candidate(sessions_, std::move(candidate));
    return testing::start_task(*rt_, std::move(giving));
  };
  for (const char* c : {"c1", "c2", "c3"}) give(c).get();

  // A link with room for one: the replay hands over c1 and then waits for room for c2.
  auto [tx, link] = make_queue<ServerMessage>(1);
  launcher_->answer("s1", std::move(tx));
  ASSERT_TRUE(testing::eventually([&] { return sessions_->serves("s1") && link.size() == 1; }));
  ASSERT_TRUE(sessions_->starting("s1"));
  auto late = give("c4");

  std::vector<std::string> got;
  while (got.size() < 4) {
    Task<ReceiveOrTimeout<ServerMessage>> next = receive_until(link, std::chrono::steady_clock::now() + 20s);
    auto received = block_on(rt_->executor(), std::move(next));
    auto* message = std::get_if<ServerMessage>(&received);
    ASSERT_NE(message, nullptr) << "after " << got.size() << " candidates";
    const auto* ice = std::get_if<server::RemoteDesktopIce>(message);
    ASSERT_NE(ice, nullptr);
    got.push_back(ice->candidate);
  }
  EXPECT_EQ(got, (std::vector<std::string>{"c1", "c2", "c3", "c4"}));
  EXPECT_EQ(late.wait_for(20s), std::future_status::ready);
  EXPECT_TRUE(testing::eventually([&] { return !sessions_->starting("s1"); }));
}

}  // namespace
}  // namespace vimo
