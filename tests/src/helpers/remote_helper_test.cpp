// The remote helper in this process against a test playing the service's end of the link, with
// fake session pipelines and displays: start-up and the token line, the message loop, routing,
// session control and the exit paths.
#include "src/helpers/remote_helper.h"

#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <future>
#include <mutex>
#include <thread>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/write.hpp>
#include <gtest/gtest.h>

#include "src/base/async_sync.h"
#include "src/logging/logging.h"

#include "tests/support/block.h"
#include "tests/support/eventually.h"
#include "tests/support/log_lines.h"

namespace vimo {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using namespace std::chrono_literals;
using testing::matching;

constexpr auto kWait = 10s;
const platform::DisplayRect kMainRect{0, 0, 1920, 1080};
const platform::DisplayRect kSecondRect{1920, 0, 1280, 1024};

// Polls `ready` until it holds or the wait ends.
template <typename F>
bool eventually(F ready) {
  return testing::eventually(ready, kWait, 2ms);
}

// What the fake pipelines saw and how they behave.
struct Probe {
  std::mutex mutex;
  std::optional<RelaySessionInputs> relay;
  std::optional<WebCodecsSessionInputs> webcodecs;
  std::shared_ptr<webrtc::BitrateState> bitrate = std::make_shared<webrtc::BitrateState>();
  std::atomic<bool> allow_create{true};
  std::atomic<bool> end_session{false};
  // When set, relay and WebCodecs wait for their stop flag on this pool, as the real capture
  // threads do: a wait that an abort does not interrupt.
  boost::asio::thread_pool* blocking_wait = nullptr;
  std::atomic<int> sessions_started{0};
  // What the relay, WebCodecs and encode loop bodies end with.
  std::function<Status()> outcome = [] { return Status(); };
  std::string throw_text;  // when set, they throw this instead
  std::optional<std::string> create_failure;
  std::vector<std::string> candidates;  // applied to the fake peer

  bool has_relay() {
    std::lock_guard lock(mutex);
    return relay.has_value();
  }
};

// Holds a sender, as a real peer's signalling handlers do: the link cannot end while it is kept.
class FakePeer final : public webrtc::PeerConnection {
 public:
  FakePeer(std::shared_ptr<Probe> probe, AgentSender sender) : probe_(std::move(probe)), sender_(std::move(sender)) {}
  void set_state_handler(StateHandler) override {}
  Task<Status> add_ice_candidate(webrtc::IceCandidateInit candidate) override {
    std::lock_guard lock(probe_->mutex);
    probe_->candidates.push_back(candidate.candidate);
    co_return Status();
  }

 private:
  std::shared_ptr<Probe> probe_;
  AgentSender sender_;
};

// Runs until told to end (or, for relay and WebCodecs, until its stop flag is set when asked to).
Task<Status> fake_session(std::shared_ptr<Probe> probe, std::shared_ptr<std::atomic<bool>> stop) {
  probe->sessions_started++;
  if (probe->blocking_wait != nullptr && stop) {
    auto wait = [stop] {
      while (!stop->load()) std::this_thread::sleep_for(1ms);
    };
    co_await spawn_blocking(*probe->blocking_wait, wait);
    co_return probe->outcome();
  }
  while (!probe->end_session) co_await sleep_for(2ms);
  if (!probe->throw_text.empty()) throw std::runtime_error(probe->throw_text);
  co_return probe->outcome();
}

Task<Status> fake_relay(std::shared_ptr<Probe> probe, RelaySessionInputs in) {
  auto stop = in.stop;
  {
    std::lock_guard lock(probe->mutex);
    probe->relay = std::move(in);
    probe->relay->sender.reset();  // kept, it would hold the link open
  }
  Task<Status> body = fake_session(probe, stop);
  co_return co_await std::move(body);
}

Task<Status> fake_webcodecs(std::shared_ptr<Probe> probe, WebCodecsSessionInputs in) {
  auto stop = in.stop;
  {
    std::lock_guard lock(probe->mutex);
    probe->webcodecs = std::move(in);
    probe->webcodecs->sender.reset();
  }
  Task<Status> body = fake_session(probe, stop);
  co_return co_await std::move(body);
}

Task<Result<webrtc::WebRtcSession>> fake_create(std::shared_ptr<Probe> probe, AgentSender sender) {
  while (!probe->allow_create) co_await sleep_for(2ms);
  if (probe->create_failure) co_return error_from_message(*probe->create_failure).context("negotiating");
  webrtc::WebRtcSession session;
  session.peer_connection = std::make_shared<FakePeer>(probe, std::move(sender));
  session.bitrate_state = probe->bitrate;
  session.answer_sdp = "v=0 answer";
  co_return session;
}

Task<Status> fake_encode_loop(std::shared_ptr<Probe> probe, WatchReceiver<std::uint32_t> /*display*/) {
  Task<Status> body = fake_session(probe, nullptr);
  co_return co_await std::move(body);
}

helpers::HelperPipelines fake_pipelines(std::shared_ptr<Probe> probe) {
  helpers::HelperPipelines p;
  p.relay = [probe](RelaySessionInputs in) { return fake_relay(probe, std::move(in)); };
  p.webcodecs = [probe](WebCodecsSessionInputs in) { return fake_webcodecs(probe, std::move(in)); };
  p.create_webrtc = [probe](server::RemoteDesktopRequest, std::string, AgentSender sender) {
    return fake_create(probe, std::move(sender));
  };
  p.webrtc_encode_loop = [probe](webrtc::WebRtcSession, std::string, std::string, AgentSender,
                                 WatchReceiver<std::uint32_t> display,
                                 LinuxCaptureBackend) { return fake_encode_loop(probe, std::move(display)); };
  return p;
}

helpers::HelperPlatform fake_mac() {
  helpers::HelperPlatform mac;
  mac.display_rect = [](std::uint32_t id) -> std::optional<platform::DisplayRect> {
    if (id == 1) return kMainRect;
    if (id == 2) return kSecondRect;
    return std::nullopt;
  };
  mac.main_display_rect = [] { return std::optional<platform::DisplayRect>(kMainRect); };
  mac.create_virtual_display = [] { return std::optional<platform::VirtualDisplay>(); };
  mac.begin_activity = [](std::string_view) { return platform::ActivityToken(); };
  return mac;
}

// The service's end of one link, driven from the test's thread.
class ServiceEnd {
 public:
  explicit ServiceEnd(tcp::socket socket) : socket_(std::move(socket)) {}

  // The next line without its "\n"; none at the end of the stream or when the wait ends.
  std::optional<std::string> read_line(std::chrono::milliseconds wait = kWait) {
    const auto until = std::chrono::steady_clock::now() + wait;
    for (;;) {
      if (auto nl = buffer_.find('\n'); nl != std::string::npos) {
        std::string line = buffer_.substr(0, nl);
        buffer_.erase(0, nl + 1);
        return line;
      }
      if (ended_) return std::nullopt;
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
      if (left.count() <= 0) return std::nullopt;
      pollfd p{socket_.native_handle(), POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
      char chunk[4096];
      const ssize_t n = ::read(socket_.native_handle(), chunk, sizeof chunk);
      if (n <= 0) {
        ended_ = true;
      } else {
        buffer_.append(chunk, static_cast<std::size_t>(n));
      }
    }
  }

  // The next report; none at the end or when the wait ends.
  std::optional<AgentMessage> read_report(std::chrono::milliseconds wait = kWait) {
    auto line = read_line(wait);
    if (!line) return std::nullopt;
    auto parsed = parse_agent_message(*line);
    EXPECT_TRUE(parsed.ok()) << *line;
    if (!parsed.ok()) return std::nullopt;
    return std::move(*parsed);
  }

  // Reads until the end of the stream; the reports on the way.
  std::vector<AgentMessage> reports_until_end() {
    std::vector<AgentMessage> out;
    while (auto report = read_report()) out.push_back(std::move(*report));
    EXPECT_TRUE(ended_) << "the helper did not end the link";
    return out;
  }

  void send_raw(std::string_view text) { asio::write(socket_, asio::buffer(text.data(), text.size())); }
  void send(const ServerMessage& message) { send_raw(serialize_server_message(message) + "\n"); }
  void close_write() { socket_.shutdown(tcp::socket::shutdown_send); }

 private:
  tcp::socket socket_;
  std::string buffer_;
  bool ended_ = false;
};

// The part of a log line after its time stamp and level.
std::string event_text(const std::string& line, std::string_view message) {
  const auto at = line.find(message);
  return at == std::string::npos ? std::string() : line.substr(at);
}

class RemoteHelperTest : public ::testing::Test {
 protected:
  void SetUp() override { acceptor_.listen(); }

  // Starts the helper against this test's listener and takes its connection and token line.
  void start(std::string token = "0123abcd") {
    helpers::RemoteHelperOptions options;
    options.connect = fmt::format("127.0.0.1:{}", acceptor_.local_endpoint().port());
    options.device_id = "dev-1";
    options.token = SecretString(token);
    options.pipelines = fake_pipelines(probe_);
    options.mac = fake_mac();
    Task<Status> helper = helpers::run_remote_helper(rt_->blocking_pool(), std::move(options));
    done_ = testing::start_task(*rt_, std::move(helper));
    tcp::socket socket(io_);
    acceptor_.accept(socket);
    link_.emplace(std::move(socket));
    EXPECT_EQ(link_->read_line(), token);
  }

  Status finish() {
    EXPECT_EQ(done_.wait_for(kWait), std::future_status::ready);
    return done_.get();
  }

  static server::RemoteDesktopRelayRequest relay_request() {
    server::RemoteDesktopRelayRequest r;
    r.session_id = "s1";
    r.target_width = 1280;
    r.target_height = 720;
    r.target_fps = 10;
    r.target_quality = 70;
    return r;
  }

  static server::RemoteDesktopRequest webrtc_request() {
    server::RemoteDesktopRequest r;
    r.session_id = "s1";
    r.sdp = "v=0 offer";
    return r;
  }

  // Starts a WebRTC session and waits for its answer (it is registered by then).
  void start_webrtc() {
    link_->send(webrtc_request());
    auto answer = link_->read_report();
    ASSERT_TRUE(answer);
    ASSERT_TRUE(std::holds_alternative<agent::RemoteDesktopAnswer>(*answer));
    EXPECT_EQ(std::get<agent::RemoteDesktopAnswer>(*answer).sdp, "v=0 answer");
  }

  log::CapturedLog log_{"vimo_agent::remote_helper=trace"};
  std::unique_ptr<Runtime> rt_ = std::move(*Runtime::create({2, 4}));
  asio::io_context io_;
  tcp::acceptor acceptor_{io_, tcp::endpoint(asio::ip::address_v4::loopback(), 0)};
  std::shared_ptr<Probe> probe_ = std::make_shared<Probe>();
  std::optional<ServiceEnd> link_;
  std::future<Status> done_;
};

TEST_F(RemoteHelperTest, EndOfTheLinkRightAfterTheTokenEndsCleanly) {
  start();
  link_->close_write();
  EXPECT_TRUE(link_->reports_until_end().empty());
  EXPECT_TRUE(finish().ok());
  EXPECT_EQ(matching(log_, "remote-helper process starting").size(), 1u);
  EXPECT_EQ(matching(log_, "remote-helper process exiting cleanly").size(), 1u);
  // Nothing else of the loop was said, and the token was never logged.
  EXPECT_EQ(log_.lines().size(), 2u);
  for (const auto& line : log_.lines()) EXPECT_EQ(line.find("0123abcd"), std::string::npos) << line;
}

TEST_F(RemoteHelperTest, BlankLinesAreSkippedAndABadLineWarnsOnce) {
  start();
  link_->send_raw("   \t \r\n\n");
  link_->send_raw("{not json\n");
  link_->send_raw(R"({"type":"no_such_kind"})"
                  "\n");
  server::RunScript script;
  script.step_id = "step-7";
  script.script = "echo secret-body";
  link_->send(script);
  link_->send(server::SetInputBlocked{"s1", true});
  link_->close_write();
  EXPECT_TRUE(link_->reports_until_end().empty());
  EXPECT_TRUE(finish().ok());
  EXPECT_EQ(matching(log_, "unparseable line from service").size(), 2u);
  const auto ignored = matching(log_, "helper ignoring message");
  ASSERT_EQ(ignored.size(), 1u);
  // Only the kind's tag: nothing of the script.
  EXPECT_EQ(event_text(ignored[0], "helper ignoring message"), R"(helper ignoring message other="run_script")");
  // Start, two warnings, the ignored kind, the exit: the blank lines and set_input_blocked say nothing.
  EXPECT_EQ(log_.lines().size(), 5u);
}

// The service's lines framed in white space other than ASCII are read as the command they hold;
// a line of such space alone is blank.
TEST_F(RemoteHelperTest, LinesFramedInUnicodeWhiteSpaceAreRead) {
  start();
  link_->send_raw("\u3000\u00a0\u2028\n");
  server::RunScript script;
  script.step_id = "step-8";
  link_->send_raw("\u00a0\u2003" + serialize_server_message(ServerMessage(script)) + "\u3000\n");
  link_->close_write();
  EXPECT_TRUE(link_->reports_until_end().empty());
  EXPECT_TRUE(finish().ok());
  EXPECT_EQ(matching(log_, "unparseable line from service").size(), 0u);
  EXPECT_EQ(matching(log_, "helper ignoring message").size(), 1u);
}

TEST_F(RemoteHelperTest, ALineThatIsNotUtf8EndsTheHelperWithTheReadError) {
  start();
  link_->send(relay_request());
  ASSERT_TRUE(eventually([&] { return probe_->has_relay(); }));
  link_->send_raw("\xff\xfe\n");
  const Status ended = finish();
  ASSERT_FALSE(ended.ok());
  EXPECT_EQ(ended.error().chain_text(), "stream did not contain valid UTF-8");
  EXPECT_TRUE(matching(log_, "remote-helper process exiting cleanly").empty());
  // The session is told to stop, so that its capture thread cannot keep the process from ending;
  // it reports nothing.
  EXPECT_TRUE(probe_->relay->stop->load());
  EXPECT_TRUE(matching(log_, "helper relayed remote desktop session ended").empty());
}

TEST_F(RemoteHelperTest, NoListenerFailsWithTheConnectText) {
  const auto port = acceptor_.local_endpoint().port();
  acceptor_.close();
  helpers::RemoteHelperOptions options;
  options.connect = fmt::format("127.0.0.1:{}", port);
  options.device_id = "dev-1";
  options.token = SecretString("t");
  options.pipelines = fake_pipelines(probe_);
  options.mac = fake_mac();
  Task<Status> helper = helpers::run_remote_helper(rt_->blocking_pool(), std::move(options));
  const Status ended = testing::block(*rt_, std::move(helper));
  ASSERT_FALSE(ended.ok());
  const auto chain = ended.error().chain();
  ASSERT_EQ(chain.size(), 2u);
  EXPECT_EQ(chain[0], fmt::format("connecting back to service at 127.0.0.1:{}", port));
}

TEST_F(RemoteHelperTest, CloseReportsOnceWithItsReasonThenEnds) {
  // The session ends by itself at the stop flag, on a thread the abort does not reach, and must
  // say nothing.
  probe_->blocking_wait = &rt_->blocking_pool();
  start();
  link_->send(relay_request());
  ASSERT_TRUE(eventually([&] { return probe_->has_relay(); }));
  server::RemoteDesktopClose close;
  close.session_id = "another-id";
  close.reason = RemoteDesktopCloseReason::OperatorClosed;
  link_->send(close);
  const auto reports = link_->reports_until_end();
  ASSERT_EQ(reports.size(), 1u);
  const auto* closed = std::get_if<agent::RemoteDesktopClosed>(&reports[0]);
  ASSERT_NE(closed, nullptr);
  EXPECT_EQ(closed->session_id, "another-id");
  EXPECT_EQ(closed->device_id, "dev-1");
  EXPECT_EQ(closed->reason, RemoteDesktopCloseReason::OperatorClosed);
  EXPECT_FALSE(closed->detail.has_value());
  EXPECT_TRUE(finish().ok());
  EXPECT_TRUE(probe_->relay->stop->load());
  EXPECT_EQ(matching(log_, "service asked helper to close; exiting").size(), 1u);
  EXPECT_TRUE(matching(log_, "helper relayed remote desktop session ended").empty());
}

TEST_F(RemoteHelperTest, FilesCloseEndsTheHelperWithoutAReport) {
  start();
  server::RemoteFilesClose close;
  close.session_id = "f1";
  link_->send(close);
  EXPECT_TRUE(link_->reports_until_end().empty());
  EXPECT_TRUE(finish().ok());
  EXPECT_EQ(matching(log_, "service asked files helper to close; exiting").size(), 1u);
}

// How a relay or WebCodecs session's end reaches the service, and that it ends the helper.
struct SessionEndCase {
  const char* name;
  bool webcodecs;
  std::function<Status()> outcome;
  std::string throw_text;
  std::optional<std::string> detail;
  const char* logged;
};

class SessionEndTest : public RemoteHelperTest, public ::testing::WithParamInterface<int> {};

std::vector<SessionEndCase> session_end_cases() {
  std::vector<SessionEndCase> cases;
  const auto fine = [] { return Status(); };
  const auto failing = [] { return Status(error_from_message("root cause").context("inner").context("outer")); };
  cases.push_back({"relay ends cleanly", false, fine, "", std::nullopt, "helper relayed remote desktop session ended"});
  cases.push_back(
      {"relay fails", false, failing, "", "outer: inner: root cause", "helper relayed remote desktop session failed"});
  cases.push_back({"WebCodecs faults", true, fine, "boom", "session task panicked: boom",
                   "helper WebCodecs remote desktop session panicked"});
  return cases;
}

TEST_P(SessionEndTest, TheSupervisorReportsAndTheHelperExits) {
  const auto c = session_end_cases()[GetParam()];
  SCOPED_TRACE(c.name);
  probe_->outcome = c.outcome;
  probe_->throw_text = c.throw_text;
  start();
  if (c.webcodecs) {
    server::RemoteDesktopWebCodecsRequest r;
    r.session_id = "s1";
    link_->send(r);
  } else {
    link_->send(relay_request());
  }
  ASSERT_TRUE(eventually([&] { return probe_->sessions_started.load() == 1; }));
  probe_->end_session = true;
  const auto reports = link_->reports_until_end();
  ASSERT_EQ(reports.size(), 1u);
  const auto* closed = std::get_if<agent::RemoteDesktopClosed>(&reports[0]);
  ASSERT_NE(closed, nullptr);
  EXPECT_EQ(closed->session_id, "s1");
  EXPECT_EQ(closed->reason, RemoteDesktopCloseReason::AgentClosed);
  EXPECT_EQ(closed->detail, c.detail);
  EXPECT_TRUE(finish().ok());
  EXPECT_EQ(matching(log_, c.logged).size(), 1u);
  EXPECT_EQ(matching(log_, "helper session finished; exiting").size(), 1u);
}

INSTANTIATE_TEST_SUITE_P(Cases, SessionEndTest, ::testing::Range(0, 3));

TEST_F(RemoteHelperTest, RelayControlMergesTheGivenSettingsAndSelectionPublishesEveryDisplay) {
  start();
  link_->send(relay_request());
  ASSERT_TRUE(eventually([&] { return probe_->has_relay(); }));
  WatchReceiver<RelayControl> control = probe_->relay->control;
  WatchReceiver<std::uint32_t> display = probe_->relay->display_selection;
  EXPECT_EQ(control.borrow(), (RelayControl{1280, 720, 10, 70}));

  server::RemoteDesktopControl fps;
  fps.session_id = "s1";
  fps.target_fps = 15;
  fps.max_bitrate_kbps = 900;  // no WebRTC session: no bitrate to set
  link_->send(fps);
  ASSERT_TRUE(eventually([&] { return control.borrow() == RelayControl{1280, 720, 15, 70}; }));

  server::RemoteDesktopSelectDisplay known{"s1", 2};
  link_->send(known);
  ASSERT_TRUE(eventually([&] { return display.borrow() == 2; }));
  server::RemoteDesktopSelectDisplay unknown{"s1", 9};
  link_->send(unknown);
  ASSERT_TRUE(eventually([&] { return display.borrow() == 9; }));

  link_->close_write();
  link_->reports_until_end();
  EXPECT_TRUE(finish().ok());
  const auto updated = matching(log_, "helper: active display rect updated");
  ASSERT_EQ(updated.size(), 1u);
  EXPECT_EQ(
      event_text(updated[0], "helper:"),
      R"(helper: active display rect updated session_id="s1" display_id=2 rect=DisplayRect { x: 1920, y: 0, width: 1280, height: 1024 })");
  EXPECT_EQ(matching(log_, "helper: display rect not found; keeping previous").size(), 1u);
  EXPECT_TRUE(matching(log_, "helper applied control").empty());
  const auto seeded = matching(log_, "helper seeded active display rect (relayed)");
  ASSERT_EQ(seeded.size(), 1u);
  EXPECT_NE(seeded[0].find("active_display_rect=Some(DisplayRect { x: 0, y: 0, width: 1920, height: 1080 })"),
            std::string::npos);
}

TEST_F(RemoteHelperTest, WebRtcControlSetsTheBitrateNotBelow200) {
  probe_->bitrate->kbps = 1000;
  start();
  start_webrtc();
  struct Step {
    std::optional<std::uint32_t> asked;
    std::uint32_t now;
  };
  const Step steps[] = {{std::nullopt, 1000}, {150, 200}, {5000, 5000}, {0, 200}, {201, 201}};
  std::size_t applied = 0;
  for (const auto& step : steps) {
    server::RemoteDesktopControl control;
    control.session_id = "s1";
    control.max_bitrate_kbps = step.asked;
    link_->send(control);
    ++applied;
    ASSERT_TRUE(eventually([&] { return matching(log_, "helper applied control").size() == applied; }));
    const auto line = matching(log_, "helper applied control").back();
    EXPECT_EQ(event_text(line, "helper applied control"),
              fmt::format(R"(helper applied control session_id="s1" max_bitrate_kbps={})", step.now));
    std::lock_guard lock(probe_->bitrate->mutex);
    EXPECT_EQ(probe_->bitrate->kbps, step.now);
  }
  // Another session's control changes nothing and says nothing.
  server::RemoteDesktopControl other;
  other.session_id = "s2";
  other.max_bitrate_kbps = 3000;
  link_->send(other);
  probe_->end_session = true;
  const auto reports = link_->reports_until_end();
  EXPECT_TRUE(finish().ok());
  EXPECT_EQ(matching(log_, "helper applied control").size(), applied);
  // The session body's own close, without a detail; the supervisor adds none.
  ASSERT_EQ(reports.size(), 1u);
  const auto* closed = std::get_if<agent::RemoteDesktopClosed>(&reports[0]);
  ASSERT_NE(closed, nullptr);
  EXPECT_EQ(closed->reason, RemoteDesktopCloseReason::AgentClosed);
  EXPECT_FALSE(closed->detail.has_value());
  EXPECT_EQ(matching(log_, "helper remote desktop session ended").size(), 1u);
}

TEST_F(RemoteHelperTest, IceBeforeRegistrationIsDroppedAndAfterItApplied) {
  probe_->allow_create = false;
  start();
  link_->send(webrtc_request());
  server::RemoteDesktopIce early{"s1", "candidate:early", "0", 0};
  link_->send(early);
  ASSERT_TRUE(eventually([&] { return matching(log_, "helper got ICE for unknown session").size() == 1; }));
  probe_->allow_create = true;
  auto answer = link_->read_report();
  ASSERT_TRUE(answer && std::holds_alternative<agent::RemoteDesktopAnswer>(*answer));
  server::RemoteDesktopIce late{"s1", "candidate:late", "0", 0};
  link_->send(late);
  ASSERT_TRUE(eventually([&] {
    std::lock_guard lock(probe_->mutex);
    return !probe_->candidates.empty();
  }));
  {
    std::lock_guard lock(probe_->mutex);
    EXPECT_EQ(probe_->candidates, std::vector<std::string>{"candidate:late"});
  }
  // The service goes: the session is aborted and says nothing, and its registered peer is let go.
  link_->close_write();
  EXPECT_TRUE(link_->reports_until_end().empty());
  EXPECT_TRUE(finish().ok());
  EXPECT_EQ(matching(log_, "helper got ICE for unknown session").size(), 1u);
}

TEST_F(RemoteHelperTest, AFailedWebRtcSetUpReportsItsErrorAndEnds) {
  probe_->create_failure = "no codec";
  start();
  link_->send(webrtc_request());
  const auto reports = link_->reports_until_end();
  ASSERT_EQ(reports.size(), 1u);
  const auto* closed = std::get_if<agent::RemoteDesktopClosed>(&reports[0]);
  ASSERT_NE(closed, nullptr);
  EXPECT_EQ(closed->detail, std::optional<std::string>("negotiating: no codec"));
  EXPECT_TRUE(finish().ok());
  EXPECT_EQ(matching(log_, "helper failed to create WebRTC session").size(), 1u);
}

TEST_F(RemoteHelperTest, ASecondStartLeavesTheFirstRunningWithItsChannelsClosed) {
  start();
  link_->send(relay_request());
  ASSERT_TRUE(eventually([&] { return probe_->sessions_started.load() == 1; }));
  WatchReceiver<std::uint32_t> first_display = probe_->relay->display_selection;
  WatchReceiver<RelayControl> first_control = probe_->relay->control;
  const std::shared_ptr<std::atomic<bool>> first_stop = probe_->relay->stop;
  server::RemoteDesktopWebCodecsRequest second;
  second.session_id = "s2";
  second.display_id = 2;
  link_->send(second);
  ASSERT_TRUE(eventually([&] { return probe_->sessions_started.load() == 2; }));
  // The first session's display channel is closed; its relay settings stay (the second is no
  // relay), and its stop flag was let go unset.
  Task<bool> display_changed = first_display.changed();
  EXPECT_FALSE(testing::block(*rt_, std::move(display_changed)));
  EXPECT_FALSE(first_stop->load());

  // Control during a chunk stream: the first session's relay settings take it; no bitrate, no log.
  server::RemoteDesktopControl control;
  control.session_id = "s2";
  control.target_width = 800;
  control.max_bitrate_kbps = 900;
  link_->send(control);
  ASSERT_TRUE(eventually([&] { return first_control.borrow().target_width == 800; }));

  // The service goes: the tracked session is aborted (its stop flag set after that) and says
  // nothing; the untracked one runs on until it ends by itself, and then reports its end.
  link_->close_write();
  ASSERT_TRUE(eventually([&] {
    std::lock_guard lock(probe_->mutex);
    return probe_->webcodecs && probe_->webcodecs->stop->load();
  }));
  probe_->end_session = true;
  const auto reports = link_->reports_until_end();
  EXPECT_TRUE(finish().ok());
  ASSERT_EQ(reports.size(), 1u);
  const auto* closed = std::get_if<agent::RemoteDesktopClosed>(&reports[0]);
  ASSERT_NE(closed, nullptr);
  EXPECT_EQ(closed->session_id, "s1");
  EXPECT_TRUE(matching(log_, "helper applied control").empty());
  const auto seeded = matching(log_, "helper seeded active display rect (WebCodecs)");
  ASSERT_EQ(seeded.size(), 1u);
  EXPECT_NE(seeded[0].find("width: 1280, height: 1024"), std::string::npos);
}

TEST(RemoteHelperOutput, StandardOutputIsTheFileItWasOpenedOn) {
  char path[] = "/tmp/remote-helper-output-XXXXXX";
  const int file = ::mkstemp(path);
  ASSERT_GE(file, 0);
  char other[] = "/tmp/remote-helper-output-XXXXXX";
  const int other_file = ::mkstemp(other);
  ASSERT_GE(other_file, 0);
  std::fflush(stdout);
  const int saved = ::dup(STDOUT_FILENO);
  ::dup2(file, STDOUT_FILENO);
  const bool same = helpers::standard_output_is(path);
  const bool different = helpers::standard_output_is(other);
  const bool missing = helpers::standard_output_is("/tmp/remote-helper-output-none/x");
  ::dup2(saved, STDOUT_FILENO);
  ::close(saved);
  ::close(file);
  ::close(other_file);
  ::unlink(path);
  ::unlink(other);
  EXPECT_TRUE(same);
  EXPECT_FALSE(different);
  EXPECT_FALSE(missing);
}

// The token line waiting in standard input.
struct TokenCase {
  const char* name;
  std::string written;
  std::optional<std::string> token;  // none: the error
  const char* error;
};

TEST(RemoteHelperToken, ReadsOneBoundedLine) {
  const std::string longest(256, 'a');
  const TokenCase cases[] = {
      {"a line", "abc\nrest", "abc", ""},
      {"a carriage return", "abc\r\n", "abc", ""},
      {"no line feed", "abc", "abc", ""},
      {"256 bytes", longest + "\n", longest, ""},
      {"257 bytes", longest + "b\n", std::nullopt, "token line longer than 256 bytes"},
      {"nothing", "", std::nullopt, "no token line"},
      {"an empty line", "\n", std::nullopt, "no token line"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    ASSERT_EQ(::write(fds[1], c.written.data(), c.written.size()), static_cast<ssize_t>(c.written.size()));
    ::close(fds[1]);
    auto token = helpers::read_token_line(fds[0]);
    if (c.token) {
      ASSERT_TRUE(token.ok());
      EXPECT_EQ(std::string(token->view()), *c.token);
    } else {
      ASSERT_FALSE(token.ok());
      EXPECT_EQ(token.error().chain_text(), c.error);
    }
    // The descriptor is the null device now.
    char byte = 0;
    EXPECT_EQ(::read(fds[0], &byte, 1), 0);
    ::close(fds[0]);
  }
}

}  // namespace
}  // namespace vimo
