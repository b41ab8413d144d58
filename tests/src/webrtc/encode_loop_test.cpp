#include "src/webrtc/encode_loop.h"

#include <thread>

#include <gtest/gtest.h>

#include "src/base/async_sync.h"
#include "src/logging/logging.h"
#include "src/platform/frameworks/displays_standin.h"
#include "src/platform/frameworks/standin_directory.h"

#include "tests/src/webrtc/fakes.h"
#include "tests/support/eventually.h"
#include "tests/support/log_lines.h"
#include "tests/support/temp_dir.h"

namespace vimo::webrtc {
namespace {

using namespace std::chrono_literals;

TEST(AdaptiveSize, TheTargetBitrateScalesTheBaseSize) {
  struct Case {
    EncodeSize base;
    std::uint32_t kbps;
    EncodeSize wanted;
  };
  const Case cases[] = {
      {{1920, 1080}, 600, {960, 540}},
      {{1920, 1080}, 601, {1440, 810}},
      {{1920, 1080}, 1200, {1440, 810}},
      {{1920, 1080}, 1201, {1920, 1080}},
      {{1366, 768}, 800, {1024, 576}},
      {{1920, 1080}, 0, {960, 540}},
      {{3, 3}, 100, {2, 2}},
      {{1366, 768}, 600, {682, 384}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(adaptive_encode_size(c.base, c.kbps), c.wanted) << c.base.width << "x" << c.base.height << " " << c.kbps;
  }
}

TEST(FrameInterval, IsAThousandMillisecondsOverAtLeastOneFrame) {
  EXPECT_EQ(frame_interval(30), 33ms);
  EXPECT_EQ(frame_interval(60), 16ms);
  EXPECT_EQ(frame_interval(1), 1000ms);
  EXPECT_EQ(frame_interval(0), 1000ms);
}

class EncodeLoop : public ::testing::Test {
 protected:
  void SetUp() override {
    vimo::testing::write_file(dir_ / "tcc.json", R"({"screen_recording": true})");
    vimo::testing::write_file(dir_ / "displays.json",
                              R"({"displays": [{"id": 3, "capture_size": [320, 180], "fps": 60}], "main": 3})");
    vimo::testing::write_executable(dir_ / "sw_vers", "#!/bin/sh\necho 14.5\n");
    auto runtime = Runtime::create(Runtime::Options{.worker_threads = 2, .blocking_threads = 3});
    ASSERT_TRUE(runtime.ok());
    runtime_ = std::move(runtime).value();
    options_.capture.sw_vers = dir_ / "sw_vers";
    options_.capture.timings.frame_wait = 200ms;
    options_.capture.timings.settle = 10ms;
    logs_.emplace("info");
  }
  void TearDown() override {
    runtime_->shutdown();
    logs_.reset();
  }

  std::vector<std::string> lines_matching(std::string_view text) const { return testing::matching(*logs_, text); }

  WebRtcSession session(std::uint32_t kbps) {
    auto bitrate = std::make_shared<BitrateState>();
    bitrate->kbps = kbps;
    return WebRtcSession{peer_, track_, bitrate, 320, 180, 30, VideoCodec::H264Software, ""};
  }

  // Runs the loop on the runtime; returns its outcome.
  std::future<Status> start(WebRtcSession s, AgentSender tx) {
    auto [sel_tx, sel_rx] = make_watch<std::uint32_t>(0);
    selection_ = std::move(sel_tx);
    std::string device = "dev";
    std::string id = "s1";
    Task<Status> loop = run_webrtc_encode_loop(runtime_->blocking_pool(), std::move(s), device, id, std::move(tx),
                                               std::move(sel_rx), options_);
    return boost::asio::co_spawn(runtime_->executor(), std::move(loop), boost::asio::use_future);
  }

  void closed_by_viewer() {
    auto handler = peer_->state_handler();
    ASSERT_TRUE(handler);
    Task<void> change = handler(PeerState::Disconnected);
    boost::asio::co_spawn(runtime_->executor(), std::move(change), boost::asio::use_future).get();
  }

  template <typename F>
  bool eventually(F done) {
    return testing::eventually(done, 30s, 10ms);
  }

  vimo::testing::TempDir dir_;
  frameworks::ScopedStandinDirectory standin_{dir_.path()};
  std::unique_ptr<Runtime> runtime_;
  EncodeLoopOptions options_;
  std::shared_ptr<fakes::FakePeer> peer_ = std::make_shared<fakes::FakePeer>();
  std::shared_ptr<fakes::FakeTrack> track_ = std::make_shared<fakes::FakeTrack>();
  WatchSender<std::uint32_t> selection_;
  std::optional<log::CapturedLog> logs_;
};

TEST_F(EncodeLoop, StreamsUntilTheViewerLeavesThenEndsOnceWithTheThread) {
  auto [tx, rx] = make_agent_queue();
  // The default bitrate of the encode size: nothing is reopened.
  auto done = start(session(default_bitrate_kbps(VideoCodec::H264Software, 320, 180)), tx);
  ASSERT_TRUE(eventually([&] { return track_->writes() >= 5; }));
  closed_by_viewer();
  ASSERT_EQ(done.wait_for(10s), std::future_status::ready);
  EXPECT_TRUE(done.get().ok());
  EXPECT_EQ(lines_matching("peer connection closed, exiting encode loop").size(), 1U);
  EXPECT_EQ(lines_matching("starting WebRTC encode loop self.codec=H264Software width=320 height=180").size(), 1U);
  EXPECT_TRUE(lines_matching("encoder bitrate updated").empty());
  EXPECT_TRUE(lines_matching("encoder resolution updated").empty());
  {
    std::lock_guard lock(track_->mu);
    for (const auto d : track_->durations) EXPECT_EQ(d, 33ms);
  }
  auto first = rx.try_receive();
  ASSERT_TRUE(first.has_value());
  const auto* displays = std::get_if<agent::RemoteDesktopDisplays>(&*first);
  ASSERT_NE(displays, nullptr);
  ASSERT_EQ(displays->displays.size(), 1U);
  EXPECT_EQ(displays->displays[0].id, 3U);
}

TEST_F(EncodeLoop, TheTargetBitrateChangesTheSizeAndARiseRestoresTheBase) {
  auto [tx, rx] = make_agent_queue();
  auto s = session(600);
  auto bitrate = s.bitrate_state;
  auto done = start(std::move(s), tx);
  ASSERT_TRUE(eventually([&] { return !lines_matching("resolution updated width=160 height=90").empty(); }));
  ASSERT_TRUE(eventually([&] { return !lines_matching("encoder bitrate updated max_bitrate_kbps=600").empty(); }));
  {
    std::lock_guard lock(bitrate->mutex);
    bitrate->kbps = 1201;
  }
  ASSERT_TRUE(eventually([&] { return !lines_matching("resolution updated width=320 height=180").empty(); }));
  ASSERT_TRUE(eventually([&] { return !lines_matching("bitrate updated max_bitrate_kbps=1201").empty(); }));
  closed_by_viewer();
  ASSERT_EQ(done.wait_for(10s), std::future_status::ready);
  EXPECT_TRUE(done.get().ok());
}

TEST_F(EncodeLoop, AFirstEncoderThatCannotOpenEndsTheLoopWithSuccess) {
  options_.open_encoder = [](const encode::EncoderConfig&) -> Result<encode::VideoEncoder> {
    return error_from_message("no encoder for this codec");
  };
  auto [tx, rx] = make_agent_queue();
  auto done = start(session(1000), tx);
  ASSERT_EQ(done.wait_for(10s), std::future_status::ready);
  EXPECT_TRUE(done.get().ok());
  EXPECT_EQ(lines_matching("opening encoder").size(), 1U);
  EXPECT_TRUE(lines_matching("peer connection closed").empty());
  EXPECT_EQ(track_->writes(), 0U);
}

TEST_F(EncodeLoop, AFailedWriteEndsTheLoopWithItsErrorAndStopsTheThread) {
  track_->fail_after = 2;
  auto [tx, rx] = make_agent_queue();
  auto done = start(session(1000), tx);
  ASSERT_EQ(done.wait_for(10s), std::future_status::ready);
  auto outcome = done.get();
  ASSERT_FALSE(outcome.ok());
  EXPECT_EQ(outcome.error().chain_text(), "writing sample to video track: track closed");
  // The thread sees the stop flag and lets the capture go: no frame is encoded any more.
  std::this_thread::sleep_for(300ms);
  const auto writes = lines_matching("encode failed").size();
  EXPECT_EQ(writes, 0U);
}

TEST_F(EncodeLoop, AFullQueueCountsOneDropPerFrameAndNeverGrabs) {
  auto capture = platform::open_screen_capture(LinuxCaptureBackend::Auto, options_.capture);
  ASSERT_FALSE(capture.error().has_value());
  auto [packets_tx, packets_rx] = make_queue<encode::EncodedPacket>(kPacketQueueCapacity);
  auto [sel_tx, sel_rx] = make_watch<std::uint32_t>(0);
  auto [tx, rx] = make_agent_queue();
  auto stop = std::make_shared<std::atomic<bool>>(false);
  auto perf = PerfMeter::create(0s);  // every update reports
  auto bitrate = std::make_shared<BitrateState>();
  bitrate->kbps = default_bitrate_kbps(VideoCodec::H264Software, 320, 180);
  WebRtcCaptureContext context{.capture = std::move(capture),
                               .display_selection = std::move(sel_rx),
                               .stop = stop,
                               .packets = std::move(packets_tx),
                               .queued = std::make_shared<std::atomic<std::size_t>>(0),
                               .perf = perf,
                               .bitrate_state = bitrate,
                               .sender = tx,
                               .device_id = "dev",
                               .session_id = "s1",
                               .capture_size = {320, 180},
                               .encode_size = {320, 180},
                               .fps = 50,
                               .target_size = {320, 180},
                               .base_size = {320, 180},
                               .codec = VideoCodec::H264Software,
                               .runtime = runtime_->executor(),
                               .open_encoder = {}};
  std::thread thread([&] { run_webrtc_capture(std::move(context)); });
  // Rounds of 20 ms; the queue is never read.
  const bool dropped = eventually([&] {
    auto now = perf->update();
    return now && now->dropped_total >= 10;
  });
  stop->store(true);
  thread.join();
  const auto counts = perf->update();
  ASSERT_TRUE(counts.has_value());
  EXPECT_EQ(counts->capture_total, 2U);
  EXPECT_EQ(counts->encode_total, 2U);
  EXPECT_EQ(packets_rx.size(), 2U);
  EXPECT_TRUE(dropped);
  EXPECT_GE(counts->dropped_total, 10U);
  EXPECT_EQ(counts->queue_depth, 2U);
}

}  // namespace
}  // namespace vimo::webrtc

namespace vimo::webrtc {
namespace {

Task<void> run_to_end(Task<Status> loop) {
  try {
    (void)co_await std::move(loop);
  } catch (const std::exception&) {
    // the abort's own end
  }
}

TEST_F(EncodeLoop, AnAbortedLoopEndsOnlyAfterItsCaptureThreadHas) {
  // Frames only as handed out: after the first, the thread finds no frame, so only the stop flag
  // ends it (an abort's closed packet queue is never offered a packet).
  vimo::testing::write_file(dir_ / "displays.json",
                            R"({"displays": [{"id": 3, "capture_size": [320, 180], "delivery": "on_request"}]})");
  options_.perf = PerfMeter::create();
  auto [tx, rx] = make_agent_queue();
  auto [sel_tx, sel_rx] = make_watch<std::uint32_t>(0);
  WebRtcSession s = session(default_bitrate_kbps(VideoCodec::H264Software, 320, 180));
  std::string device = "dev";
  std::string id = "s1";
  Task<Status> loop = run_webrtc_encode_loop(runtime_->blocking_pool(), std::move(s), device, id, std::move(tx),
                                             std::move(sel_rx), options_);
  Task<void> running = run_to_end(std::move(loop));
  TaskHandle task = TaskHandle::spawn(runtime_->executor(), std::move(running));
  frameworks::standin::hand_out_frames(3);
  ASSERT_TRUE(eventually([&] { return track_->writes() >= 1; }));
  task.abort();
  ASSERT_TRUE(eventually([&] { return task.finished(); }));
  // The thread shares the meter while it runs; once the loop has ended, only the test holds it.
  const bool released = testing::eventually([&] { return options_.perf.use_count() == 1; }, 10s, 10ms);
  closed_by_viewer();  // lets a thread left behind go
  EXPECT_TRUE(released) << "the capture thread outlived its aborted loop";
}

}  // namespace
}  // namespace vimo::webrtc
