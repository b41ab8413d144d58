#include "src/webrtc/session.h"

#include <boost/asio/detached.hpp>
#include <gtest/gtest.h>

#include "src/base/async_sync.h"
#include "src/logging/logging.h"
#include "src/webrtc/codecs.h"

#include "tests/src/webrtc/fakes.h"
#include "tests/support/build_paths.h"
#include "tests/support/eventually.h"
#include "tests/support/log_lines.h"
#include "tests/support/scoped_env.h"
#include "tests/support/temp_dir.h"

namespace vimo::webrtc {
namespace {

using namespace std::chrono_literals;

class Signalling : public ::testing::Test {
 protected:
  void SetUp() override {
    auto runtime = Runtime::create(Runtime::Options{.worker_threads = 1, .blocking_threads = 2});
    ASSERT_TRUE(runtime.ok());
    runtime_ = std::move(runtime).value();
    logs_.emplace("info");
  }
  void TearDown() override {
    runtime_->shutdown();
    logs_.reset();
  }
  std::vector<std::string> lines_matching(std::string_view text) const { return testing::matching(*logs_, text); }
  std::vector<AgentMessage> drain(AgentReceiver& rx) {
    std::vector<AgentMessage> out;
    while (auto m = rx.try_receive()) out.push_back(std::move(*m));
    return out;
  }

  std::unique_ptr<Runtime> runtime_;
  std::optional<log::CapturedLog> logs_;
};

TEST_F(Signalling, StateChangesAreLoggedConnectedIsReportedOnceAndDisconnectedCloses) {
  auto [tx, rx] = make_agent_queue();
  auto peer = std::make_shared<fakes::FakePeer>();
  auto [closed_tx, closed_rx] = make_watch<bool>(false);
  register_peer_state_handler(peer, std::move(closed_tx), tx, "dev", "s1");
  auto handler = peer->state_handler();
  ASSERT_TRUE(handler);
  auto stop = std::make_shared<std::atomic<bool>>(false);
  runtime_->block_on([&]() -> Task<void> {
    auto watcher = watch_peer_closed(closed_rx, stop);
    co_spawn(co_await boost::asio::this_coro::executor, std::move(watcher), boost::asio::detached);
    for (const PeerState s : {PeerState::New, PeerState::Connecting, PeerState::Connected, PeerState::Disconnected}) {
      Task<void> change = handler(s);
      co_await std::move(change);
    }
  }());
  EXPECT_EQ(lines_matching("peer-connection state change").size(), 4U);
  EXPECT_EQ(lines_matching("state=Disconnected").size(), 1U);
  EXPECT_TRUE(closed_rx.borrow());
  EXPECT_TRUE(testing::eventually([&] { return stop->load(); }, 5s));
  auto sent = drain(rx);
  ASSERT_EQ(sent.size(), 1U);
  const auto* d = std::get_if<agent::RemoteDesktopDiagnostic>(&sent[0]);
  ASSERT_NE(d, nullptr);
  EXPECT_EQ(d->device_id, "dev");
  EXPECT_EQ(d->session_id, "s1");
  EXPECT_EQ(d->code, "peer_connected");
  EXPECT_EQ(d->severity, "info");
  EXPECT_EQ(d->message, "peer connection established");

  // A later Closed, with the readers gone, harms nothing.
  closed_rx = WatchReceiver<bool>();
  runtime_->block_on([&]() -> Task<void> {
    Task<void> change = handler(PeerState::Closed);
    co_await std::move(change);
  }());
  EXPECT_TRUE(drain(rx).empty());
}

TEST_F(Signalling, TheWatcherStopsWhenTheStateHandlerGoes) {
  auto [closed_tx, closed_rx] = make_watch<bool>(false);
  auto stop = std::make_shared<std::atomic<bool>>(false);
  auto peer = std::make_shared<fakes::FakePeer>();
  auto [tx, rx] = make_agent_queue();
  register_peer_state_handler(peer, std::move(closed_tx), tx, "dev", "s1");
  runtime_->block_on([&]() -> Task<void> {
    auto watcher = watch_peer_closed(closed_rx, stop);
    co_spawn(co_await boost::asio::this_coro::executor, std::move(watcher), boost::asio::detached);
    co_await sleep_for(20ms);
    EXPECT_FALSE(stop->load());
    peer->set_state_handler({});  // the peer connection released its handler
  }());
  EXPECT_TRUE(testing::eventually([&] { return stop->load(); }, 5s));
}

TEST_F(Signalling, LocalCandidatesCarryAnEmptyMidAndIndexZeroAndTheEndOfGatheringSendsNothing) {
  auto [tx, rx] = make_agent_queue();
  SignallingContext context{tx, "dev", "s1"};
  runtime_->block_on([&]() -> Task<void> {
    for (std::optional<std::string> text :
         {std::optional<std::string>("candidate:1 1 UDP 2015363327 198.18.0.1 40000 typ host"),
          std::optional<std::string>("a=candidate:2 1 TCP 1015021823 198.18.0.1 9 typ host tcptype active"),
          std::optional<std::string>("candidate:"), std::optional<std::string>()}) {
      SignallingContext copy = context;
      Task<void> handled = on_local_ice_candidate(std::move(copy), std::move(text));
      co_await std::move(handled);
    }
  }());
  auto sent = drain(rx);
  ASSERT_EQ(sent.size(), 2U);
  const auto& first = std::get<agent::RemoteDesktopIce>(sent[0]);
  EXPECT_EQ(first.candidate, "candidate:1 1 UDP 2015363327 198.18.0.1 40000 typ host");
  EXPECT_EQ(first.sdp_mid, std::string());
  EXPECT_EQ(first.sdp_m_line_index, 0U);
  EXPECT_EQ(std::get<agent::RemoteDesktopIce>(sent[1]).candidate,
            "candidate:2 1 TCP 1015021823 198.18.0.1 9 typ host tcptype active");
  EXPECT_EQ(lines_matching("serializing local ICE candidate").size(), 1U);
}

TEST_F(Signalling, RemoteCandidatesKeepTheLow16BitsOfTheIndexAndRefusalsGetTheirContext) {
  auto peer = std::make_shared<fakes::FakePeer>();
  runtime_->block_on([&]() -> Task<void> {
    std::string text = "candidate:1 1 udp 1 198.18.0.2 5000 typ host";
    std::optional<std::string> mid = "0";
    std::optional<std::uint32_t> index = 65536U;
    Task<Status> a = add_remote_ice_candidate(peer, text, mid, index);
    EXPECT_TRUE((co_await std::move(a)).ok());
    std::string empty;
    std::optional<std::string> no_mid;
    std::optional<std::uint32_t> no_index;
    Task<Status> b = add_remote_ice_candidate(peer, empty, no_mid, no_index);
    EXPECT_TRUE((co_await std::move(b)).ok());
    peer->refuse = true;
    std::string bare = "1 1 udp 1 198.18.0.2 5000 typ host";
    std::optional<std::uint32_t> one = 1U;
    Task<Status> c = add_remote_ice_candidate(peer, bare, no_mid, one);
    Status refused = co_await std::move(c);
    EXPECT_EQ(refused.error().chain_text(), "adding remote ICE candidate: no remote description is set");
  }());
  ASSERT_EQ(peer->added.size(), 3U);
  EXPECT_EQ(peer->added[0].sdp_m_line_index, 0U);
  EXPECT_EQ(peer->added[0].sdp_mid, "0");
  EXPECT_EQ(peer->added[1].sdp_m_line_index, std::nullopt);
  EXPECT_EQ(peer->added[1].candidate, "");
  EXPECT_EQ(peer->added[2].sdp_m_line_index, 1U);
}

std::string viewer_offer() {
  return testing::read_file(std::string(vimo::testing::fixtures_dir()) + "/webrtc_viewer_offer.sdp");
}

// Set-up failures that come before gathering: nothing reaches the network or the queue.
TEST_F(Signalling, SetUpErrorsComeInTheirOrderBeforeAnyCandidate) {
  vimo::testing::ScopedEnv no_stun(kDefaultIceServersVariable, "");
  struct Case {
    VideoCodec codec;
    std::string offer;
    std::string error;
  };
  const Case cases[] = {
      {VideoCodec::H264Software, "hello", "parsing SDP offer: line 1: expected \"<type>=<value>\""},
      {VideoCodec::Av1, "hello", "registering video codec on media engine: no RTP payloader for AV1 in this build"},
      {VideoCodec::H265Hardware, viewer_offer(), "setting remote description: the offer has no H265 video format"},
  };
  for (const auto& c : cases) {
    auto [tx, rx] = make_agent_queue();
    std::string device = "dev";
    std::string session = "s1";
    std::string offer = c.offer;
    NegotiatedCodec codec{c.codec, 1920, 1080, 30};
    std::vector<IceServer> none;
    auto error = runtime_->block_on([&]() -> Task<std::string> {
      Task<Result<WebRtcSession>> setup =
          create_webrtc_session(runtime_->blocking_pool(), tx, device, session, offer, codec, none);
      auto made = co_await std::move(setup);
      co_return made.ok() ? std::string("set up") : made.error().chain_text();
    }());
    EXPECT_EQ(error, c.error);
    std::this_thread::sleep_for(50ms);
    EXPECT_TRUE(drain(rx).empty());
  }
}

}  // namespace
}  // namespace vimo::webrtc
