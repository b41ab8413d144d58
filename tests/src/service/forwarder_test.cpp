#include "src/service/forwarder.h"

#include <algorithm>
#include <mutex>
#include <thread>

#include <boost/asio/strand.hpp>
#include <gtest/gtest.h>

#include "src/base/async_sync.h"

#include "tests/support/block.h"
#include "tests/support/eventually.h"
#include "tests/support/fake_adhoc_banner.h"
#include "tests/support/fake_desktop_helpers.h"
#include "tests/support/fake_helper_launcher.h"

namespace vimo {
namespace {

using namespace std::chrono_literals;

// A connection that records what is written to it, and can be made to fail every write.
class RecordingSink final : public ServerConnection {
 public:
  explicit RecordingSink(const boost::asio::any_io_executor& ex) : strand_(boost::asio::make_strand(ex)) {}

  boost::asio::strand<boost::asio::any_io_executor> strand() const override { return strand_; }
  void on_control_frame(std::function<void(ServerFrame)>) override {}
  Task<Result<std::optional<ServerFrame>>> read() override { co_return std::optional<ServerFrame>(); }
  Task<Status> write_text(std::string_view payload) override {
    std::lock_guard lock(mu_);
    if (fail_writes_) co_return error_from_message("Broken pipe (os error 32)");
    texts_.emplace_back(payload);
    co_return Status();
  }
  Task<Status> ping() override {
    std::lock_guard lock(mu_);
    ++pings_;
    co_return Status();
  }
  void close_transport() override {}

  void fail_writes() {
    std::lock_guard lock(mu_);
    fail_writes_ = true;
  }
  std::vector<std::string> texts() {
    std::lock_guard lock(mu_);
    return texts_;
  }

 private:
  boost::asio::strand<boost::asio::any_io_executor> strand_;
  std::mutex mu_;
  bool fail_writes_ = false;
  std::vector<std::string> texts_;
  int pings_ = 0;
};

template <typename P>
bool wait_until(P done) {
  return testing::eventually(std::move(done), 30s, 2ms);
}

// A report of the kind for the session, its other members at their defaults.
template <typename K>
AgentMessage of_session(const std::string& session) {
  K m;
  m.device_id = "d";
  m.session_id = session;
  return m;
}
const auto video_chunk = of_session<agent::RemoteDesktopVideoChunk>;
const auto frame = of_session<agent::RemoteDesktopFrame>;
const auto terminal_output = of_session<agent::TerminalOutput>;
const auto terminal_closed = of_session<agent::TerminalClosed>;
const auto desktop_closed = of_session<agent::RemoteDesktopClosed>;
AgentMessage diagnostic(const std::string& session, const std::string& code) {
  AgentMessage m = of_session<agent::RemoteDesktopDiagnostic>(session);
  std::get<agent::RemoteDesktopDiagnostic>(m).code = code;
  return m;
}

class ForwarderTest : public ::testing::Test {
 protected:
  std::unique_ptr<Runtime> rt = std::move(*Runtime::create({2, 1}));
  std::shared_ptr<RecordingSink> sink = std::make_shared<RecordingSink>(rt->executor());
  std::shared_ptr<testing::FakeAdhocBanner> banner = std::make_shared<testing::FakeAdhocBanner>();
  std::shared_ptr<testing::FakeHelperLauncher> launcher = std::make_shared<testing::FakeHelperLauncher>();
  std::shared_ptr<RemoteDesktopSessions> remote_desktop =
      std::make_shared<RemoteDesktopSessions>(launcher, std::make_shared<testing::FakeDesktopHelpers>());
  std::vector<std::string> helper_sessions;
  std::shared_ptr<AdhocState> adhoc;
  AgentSender sender;
  std::future<void> ended;

  void start(bool adhoc_mode) {
    adhoc = std::make_shared<AdhocState>(adhoc_mode, banner);
    auto [tx, rx] = make_agent_queue();
    sender = std::move(tx);
    ForwarderInputs in;
    in.sink = sink;
    in.queue = std::move(rx);
    in.features.add(remote_desktop);
    in.adhoc = adhoc;
    in.ping_interval = 1h;
    ended = testing::start_task(*rt, websocket_forwarder(std::move(in)));
  }

  void add_name(const std::string& session, std::optional<std::string> name) {
    testing::block(*rt, [](std::shared_ptr<AdhocState> a, std::string id, std::optional<std::string> n) -> Task<void> {
      auto names = co_await a->operator_names.lock();
      (*names)[id] = std::move(n);
    }(adhoc, session, std::move(name)));
  }

  void add_helper(const std::string& session, QueueReceiver<ServerMessage>& keep) {
    keep = launcher->answer(session, kHelperLinkCapacity);
    ASSERT_TRUE(testing::start_and_register(*rt, *remote_desktop, session, sender));
    helper_sessions.push_back(session);
  }

  std::vector<std::string> map_keys_names() {
    return testing::block(*rt, [](std::shared_ptr<AdhocState> a) -> Task<std::vector<std::string>> {
      std::vector<std::string> keys;
      auto names = co_await a->operator_names.lock();
      for (auto& [k, v] : *names) keys.push_back(k);
      std::sort(keys.begin(), keys.end());
      co_return keys;
    }(adhoc));
  }

  // The helpers still registered of those the test added.
  std::size_t helper_count() {
    return std::count_if(helper_sessions.begin(), helper_sessions.end(),
                         [&](const std::string& id) { return remote_desktop->serves(id); });
  }

  // Queues a message and waits until the forwarder has written it.
  void forward(AgentMessage message) {
    const std::size_t before = sink->texts().size();
    ASSERT_TRUE(sender.try_send(std::move(message)).ok());
    ASSERT_TRUE(wait_until([&] { return sink->texts().size() > before; }));
  }

  std::vector<std::string> banner_log() {
    std::lock_guard lock(banner->mu);
    return banner->banner_log;
  }

  void stop() {
    sender.reset();
    ASSERT_EQ(ended.wait_for(10s), std::future_status::ready);
  }
};

TEST_F(ForwarderTest, AdhocBannerFollowsTheFirstOutputAndTheCloseOfTheNamedSession) {
  start(true);
  add_name("s1", "Alice");
  add_name("s2", "Bob");
  add_name("t1", "Carol");
  add_name("s3", std::nullopt);
  struct Step {
    AgentMessage message;
    std::vector<std::string> banner;  // the whole banner log after the step
  };
  const std::vector<Step> steps = {
      {diagnostic("s1", "ice_connected"), {}},
      {video_chunk("s1"), {"set s1 Alice"}},
      {video_chunk("s1"), {"set s1 Alice"}},  // only the first output of a session counts
      {diagnostic("s2", "peer_connected"), {"set s1 Alice", "set s2 Bob"}},
      {desktop_closed("s1"), {"set s1 Alice", "set s2 Bob"}},  // the banner names s2 now
      {terminal_output("t1"), {"set s1 Alice", "set s2 Bob", "set t1 Carol"}},
      {frame("s3"), {"set s1 Alice", "set s2 Bob", "set t1 Carol"}},                         // an entry without a name
      {diagnostic("s9", "peer_connected"), {"set s1 Alice", "set s2 Bob", "set t1 Carol"}},  // no entry
      {terminal_closed("t1"), {"set s1 Alice", "set s2 Bob", "set t1 Carol", "clear t1"}},
      {terminal_closed("t1"), {"set s1 Alice", "set s2 Bob", "set t1 Carol", "clear t1"}},
      {desktop_closed("s2"), {"set s1 Alice", "set s2 Bob", "set t1 Carol", "clear t1"}},
  };
  std::vector<std::string> expected_texts;
  for (size_t i = 0; i < steps.size(); ++i) {
    expected_texts.push_back(agent_message_to_string(steps[i].message));
    AgentMessage m = steps[i].message;
    forward(std::move(m));
    EXPECT_EQ(banner_log(), steps[i].banner) << "step " << i;
  }
  EXPECT_TRUE(map_keys_names().empty());
  // Every message leaves as the catalogue's text, nothing added.
  EXPECT_EQ(sink->texts(), expected_texts);
  stop();
}

TEST_F(ForwarderTest, AdhocCloseOfAnUnshownSessionDropsItsNameAndLeavesTheBanner) {
  start(true);
  add_name("s1", "Alice");
  add_name("s2", "Bob");
  forward(video_chunk("s1"));
  forward(desktop_closed("s2"));  // s2 never showed output: its name goes, the banner stays
  EXPECT_EQ(banner_log(), std::vector<std::string>{"set s1 Alice"});
  EXPECT_EQ(map_keys_names(), std::vector<std::string>{});
  // A name registered again for the shown session: the banner is set again on its next output.
  add_name("s1", "Alice 2");
  forward(terminal_output("s1"));
  EXPECT_EQ(banner_log(), (std::vector<std::string>{"set s1 Alice", "set s1 Alice 2"}));
  stop();
}

TEST_F(ForwarderTest, PersistentModeOnlyReleasesHelperLinks) {
  start(false);
  add_name("s1", "Alice");
  QueueReceiver<ServerMessage> helper1, helper2;
  add_helper("s1", helper1);
  add_helper("s2", helper2);
  forward(video_chunk("s1"));
  forward(terminal_closed("s1"));
  forward(desktop_closed("s1"));
  EXPECT_TRUE(banner_log().empty());
  EXPECT_EQ(map_keys_names(), std::vector<std::string>{"s1"});
  EXPECT_EQ(helper_count(), 1u);  // s2 is still running
  // The released link is gone from the session: its helper sees the link end.
  EXPECT_FALSE(testing::block(*rt, helper1.receive()).has_value());
  stop();
}

TEST_F(ForwarderTest, AFailedWriteStillReleasesTheLinkAndEndsTheForwarder) {
  start(false);
  QueueReceiver<ServerMessage> helper;
  add_helper("s1", helper);
  sink->fail_writes();
  ASSERT_TRUE(sender.try_send(desktop_closed("s1")).ok());
  ASSERT_EQ(ended.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(helper_count(), 0u);
  EXPECT_TRUE(sink->texts().empty());
  // The queue is closed for every sender now: the message comes back.
  AgentMessage next = agent::Heartbeat();
  auto refused = testing::block(*rt, sender.send(std::move(next)));
  EXPECT_FALSE(refused.ok());
}

}  // namespace
}  // namespace vimo
