// The teardown of a server session's remote helpers, the order of the candidates parked for a
// helper while it started, the bound on launches under way when requests and closes come in a
// storm, and what reaches the server of a session once it has closed.
#include "src/remote_desktop/remote_desktop_sessions.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>
#include <gtest/gtest.h>

#include "shared/records/text_form.h"
#include "src/base/async_queue.h"
#include "src/base/async_sync.h"
#include "src/base/block_on.h"
#include "src/logging/logging.h"

#include "tests/support/block.h"
#include "tests/support/eventually.h"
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

  // A link with room for one: the replay hands over c1, the rest wait in the helper's outbox.
  auto [tx, link] = make_queue<ServerMessage>(1);
  launcher_->answer("s1", std::move(tx));
  ASSERT_TRUE(testing::eventually([&] { return sessions_->serves("s1") && link.size() == 1; }));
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

// Launches that take a while, each helper a script: it reports a frame, a candidate and a
// performance report, and once told to close reports `remote_desktop_closed` and then, as a helper
// still flushing its pipeline does, more of the same.
class ScriptedHelpers final : public HelperLauncher {
 public:
  explicit ScriptedHelpers(std::chrono::milliseconds launch_time) : launch_time_(launch_time) {}

  Task<Result<StartedLink>> launch(HelperLaunch launch) override {
    const int now = ++running_;
    {
      std::lock_guard lock(mu_);
      most_ = std::max(most_, now);
      launched_.push_back(launch.session_id);
    }
    co_await sleep_for(launch_time_);
    --running_;
    auto [commands, link] = make_queue<ServerMessage>(kHelperLinkCapacity);
    auto ex = co_await boost::asio::this_coro::executor;
    boost::asio::co_spawn(ex, helper(std::move(link), launch.sender, launch.device_id, launch.session_id),
                          boost::asio::detached);
    co_return StartedLink{std::move(commands), std::make_unique<HelperProcessHandle>()};
  }

  int most_at_once() const {
    std::lock_guard lock(mu_);
    return most_;
  }
  int running() const { return running_; }
  std::vector<std::string> launched() const {
    std::lock_guard lock(mu_);
    return launched_;
  }

 private:
  static Task<void> reports(AgentSender& out, const std::string& device, const std::string& session) {
    agent::RemoteDesktopFrame frame;
    frame.format = "jpeg";
    agent::RemoteDesktopIce ice;
    ice.candidate = "c";
    agent::RemoteDesktopPerformance performance;
    AgentMessage messages[] = {std::move(frame), std::move(ice), std::move(performance)};
    for (AgentMessage& m : messages) {
      std::visit(
          [&](auto& r) {
            if constexpr (requires { r.session_id; }) {
              r.device_id = device;
              r.session_id = session;
            }
          },
          m);
      (void)co_await out.send(std::move(m));
    }
  }
  static Task<void> helper(QueueReceiver<ServerMessage> link, AgentSender out, std::string device,
                           std::string session) {
    co_await reports(out, device, session);
    while (auto command = co_await link.receive()) {
      const auto* close = std::get_if<server::RemoteDesktopClose>(&*command);
      if (close == nullptr) continue;
      agent::RemoteDesktopClosed closed;
      closed.device_id = device;
      closed.session_id = session;
      closed.reason = close->reason;
      (void)co_await out.send(std::move(closed));
      co_await reports(out, device, session);
      co_return;
    }
  }

  const std::chrono::milliseconds launch_time_;
  std::atomic<int> running_{0};
  mutable std::mutex mu_;
  int most_ = 0;
  std::vector<std::string> launched_;
};

// What the server got, per session in order, read off the session's queue the way the forwarder
// does it: the sessions hear of each message just before it goes out.
class ServerSide {
 public:
  ServerSide(Runtime& rt, std::shared_ptr<RemoteDesktopSessions> sessions, AgentReceiver queue) {
    boost::asio::co_spawn(rt.io(), forward(std::move(sessions), std::move(queue), state_), boost::asio::detached);
  }
  std::map<std::string, std::vector<std::string>> got() const {
    std::lock_guard lock(state_->mu);
    return state_->got;
  }
  std::size_t closed_sessions() const {
    std::lock_guard lock(state_->mu);
    return state_->closed;
  }

 private:
  struct State {
    mutable std::mutex mu;
    std::map<std::string, std::vector<std::string>> got;
    std::size_t closed = 0;
  };
  static Task<void> forward(std::shared_ptr<RemoteDesktopSessions> sessions, AgentReceiver queue,
                            std::shared_ptr<State> state) {
    while (auto message = co_await queue.receive()) {
      co_await sessions->on_sent(*message);
      std::lock_guard lock(state->mu);
      const bool closed = std::holds_alternative<agent::RemoteDesktopClosed>(*message);
      if (closed) ++state->closed;
      state->got[*agent_message_session_id(*message)].push_back(
          closed ? std::string(enum_text(std::get<agent::RemoteDesktopClosed>(*message).reason))
                 : std::string(agent_message_type(*message)));
    }
  }
  std::shared_ptr<State> state_ = std::make_shared<State>();
};

Task<void> request(std::shared_ptr<RemoteDesktopSessions> sessions, RemoteDesktopScope scope, std::string id) {
  server::RemoteDesktopRelayRequest relay;
  relay.session_id = std::move(id);
  relay.target_width = 8;
  relay.target_height = 8;
  relay.target_fps = 1;
  RemoteDesktopSessions::Request start = std::move(relay);
  co_await sessions->start(std::move(scope), std::move(start));
}

Task<void> close_session(std::shared_ptr<RemoteDesktopSessions> sessions, RemoteDesktopScope scope, std::string id) {
  server::RemoteDesktopClose close;
  close.session_id = std::move(id);
  close.reason = RemoteDesktopCloseReason::OperatorClosed;
  co_await sessions->close(std::move(scope), std::move(close));
}

// The dispatcher's order: each request, then (when `pairs`) its close right behind it.
Task<void> requests(std::shared_ptr<RemoteDesktopSessions> sessions, RemoteDesktopScope scope, int count, bool pairs) {
  for (int i = 0; i < count; ++i) {
    const std::string id = "s" + std::to_string(i);
    co_await request(sessions, scope, id);
    if (pairs) co_await close_session(sessions, scope, id);
  }
}

Task<void> closes(std::shared_ptr<RemoteDesktopSessions> sessions, RemoteDesktopScope scope, int count) {
  for (int i = 0; i < count; ++i) {
    const std::string id = "s" + std::to_string(i);
    co_await close_session(sessions, scope, id);
  }
}

TEST(RemoteDesktopStorm, RequestsAndClosesLaunchAtMostTheBoundAndNothingOfASessionFollowsItsClose) {
  struct Case {
    const char* name;
    int sessions;
    // Closes right behind their requests; otherwise all of them once the first launches run.
    bool pairs;
  };
  const Case cases[] = {
      {"500 request/close pairs", 500, true},
      {"40 requests, then their closes while launches run", 40, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto rt = std::move(Runtime::create(Runtime::Options{.worker_threads = 2, .blocking_threads = 2})).value();
    auto launcher = std::make_shared<ScriptedHelpers>(50ms);
    auto desktop = std::make_shared<testing::FakeDesktopHelpers>();
    auto sessions = std::make_shared<RemoteDesktopSessions>(launcher, desktop);
    auto [sender, queue] = make_agent_queue();
    ServerSide server(*rt, sessions, std::move(queue));
    RemoteDesktopScope scope;
    scope.device_id = "dev-1";
    scope.sender = sender;
    scope.blocking = &rt->blocking_pool();
    log::CapturedLog quiet("off");

    testing::block(*rt, requests(sessions, scope, c.sessions, c.pairs));
    if (!c.pairs) {
      ASSERT_TRUE(testing::eventually([&] { return launcher->running() > 0; }));
      testing::block(*rt, closes(sessions, scope, c.sessions));
    }
    ASSERT_TRUE(
        testing::eventually([&] { return server.closed_sessions() >= static_cast<std::size_t>(c.sessions); }, 60s))
        << server.closed_sessions() << " sessions closed";
    // Whatever the helpers still send has had its chance to come through.
    ASSERT_TRUE(testing::eventually([&] { return launcher->running() == 0; }));
    testing::block(*rt, sleep_for(200ms));

    EXPECT_LE(launcher->most_at_once(), static_cast<int>(kMaxHelperStarts));
    EXPECT_LE(launcher->launched().size(), kMaxHelperStarts) << "helpers launched for sessions already closed";
    const auto got = server.got();
    EXPECT_EQ(got.size(), static_cast<std::size_t>(c.sessions));
    for (const auto& [id, reports] : got) {
      // The session's close is its last report, and it comes once.
      ASSERT_FALSE(reports.empty()) << id;
      EXPECT_EQ(reports.back(), "OperatorClosed") << id << ": " << ::testing::PrintToString(reports);
      EXPECT_EQ(std::count(reports.begin(), reports.end(), "OperatorClosed"), 1) << id;
    }
    rt->shutdown();
  }
}

// Starts beyond the bound wait for a launch to end rather than fail, and every one of them gets
// its helper.
TEST(RemoteDesktopStorm, StartsBeyondTheBoundWaitTheirTurn) {
  auto rt = std::move(Runtime::create(Runtime::Options{.worker_threads = 2, .blocking_threads = 2})).value();
  auto launcher = std::make_shared<ScriptedHelpers>(30ms);
  auto sessions = std::make_shared<RemoteDesktopSessions>(launcher, std::make_shared<testing::FakeDesktopHelpers>(),
                                                          RemoteDesktopSettings{.max_starts = 2});
  auto [sender, queue] = make_agent_queue();
  ServerSide server(*rt, sessions, std::move(queue));
  RemoteDesktopScope scope;
  scope.device_id = "dev-1";
  scope.sender = sender;
  scope.blocking = &rt->blocking_pool();
  log::CapturedLog quiet("off");
  constexpr int kSessions = 12;
  testing::block(*rt, requests(sessions, scope, kSessions, false));
  EXPECT_TRUE(testing::eventually([&] {
    for (int i = 0; i < kSessions; ++i) {
      if (!sessions->serves("s" + std::to_string(i))) return false;
    }
    return true;
  }));
  EXPECT_EQ(launcher->most_at_once(), 2);
  EXPECT_EQ(launcher->launched().size(), static_cast<std::size_t>(kSessions));
  testing::block(*rt, closes(sessions, scope, kSessions));
  EXPECT_TRUE(testing::eventually([&] { return server.closed_sessions() == kSessions; }));
  rt->shutdown();
}

}  // namespace
}  // namespace vimo
