// Chunk-stream sessions in-process on the screen-capture stand-in: the chunks read back with
// ffprobe, the encoder texts, reopening on a size change, display switching, black frames and the
// ends of a session.
#include "src/remote_desktop/wcstream.h"

#include <cstdint>
#include <future>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include "src/base/async_sync.h"
#include "src/logging/logging.h"
#include "src/platform/frameworks/displays_standin.h"

#include "tests/src/encode/stream_files.h"
#include "tests/src/remote_desktop/media_session_harness.h"
#include "tests/support/eventually.h"

namespace vimo {
namespace {

using namespace std::chrono_literals;

class WebCodecsSession : public testing::MediaSessionTest {
 protected:
  void SetUp() override {
    MediaSessionTest::SetUp();
    std::tie(display_tx_, display_rx_) = make_watch<std::uint32_t>(0);
  }

  WebCodecsSessionInputs inputs() {
    WebCodecsSessionInputs in;
    in.device_id = "device-1";
    in.session_id = "wc-1";
    in.target_width = 1920;
    in.target_height = 1080;
    in.target_fps = 30;
    in.display_selection = display_rx_;
    in.stop = stop_;
    in.capture = capture_options();
    in.timings.frame_interval = 0ms;
    in.timings.report_interval = 0s;
    return in;
  }

  Status run(WebCodecsSessionInputs in, const std::function<void(const AgentMessage&)>& on_message) {
    return drain(
        [&](AgentSender tx) {
          in.sender = std::move(tx);
          Task<Status> session = webcodecs_session_task(runtime_->blocking_pool(), std::move(in));
          return boost::asio::co_spawn(runtime_->executor(), std::move(session), boost::asio::use_future);
        },
        on_message);
  }

  std::vector<agent::RemoteDesktopVideoChunk> chunks() const { return of_kind<agent::RemoteDesktopVideoChunk>(); }
  std::vector<agent::RemoteDesktopDiagnostic> diagnostics() const { return of_kind<agent::RemoteDesktopDiagnostic>(); }

  // The chunks as encoder packets, for the stream files ffprobe reads.
  std::vector<encode::EncodedPacket> packets() const {
    std::vector<encode::EncodedPacket> out;
    for (const auto& c : chunks()) {
      encode::EncodedPacket p;
      p.data = testing::decode_base64(c.data_base64);
      p.width = c.width;
      p.height = c.height;
      p.is_keyframe = c.is_keyframe;
      out.push_back(std::move(p));
    }
    return out;
  }

  testing::ProbedStream probe(testing::StreamFile kind, const char* format) {
    const auto path = dir_ / "stream";
    testing::write_stream_file(path, kind, packets());
    return testing::probe_stream(path, format);
  }

  WatchSender<std::uint32_t> display_tx_;
  WatchReceiver<std::uint32_t> display_rx_;
};

std::function<void(const AgentMessage&)> stop_after_chunks(std::shared_ptr<std::atomic<bool>> stop, std::size_t n) {
  auto seen = std::make_shared<std::size_t>(0);
  return [stop, n, seen](const AgentMessage& m) {
    if (std::holds_alternative<agent::RemoteDesktopVideoChunk>(m) && ++*seen >= n) stop->store(true);
  };
}

TEST_F(WebCodecsSession, H264ChunksDecodeAtTheEncodeSizeWithAKeyFrameFirst) {
  write_displays(R"({"displays": [{"id": 1, "capture_size": [2880, 1800], "fps": 30}]})");
  const Status done = run(inputs(), stop_after_chunks(stop_, 4));
  ASSERT_TRUE(done.ok()) << done.error().chain_text();

  ASSERT_TRUE(std::holds_alternative<agent::RemoteDesktopDisplays>(messages_.front()));
  const auto diags = diagnostics();
  ASSERT_FALSE(diags.empty());
  EXPECT_EQ(diags[0].code, "wc_encoder_opened");
  EXPECT_EQ(diags[0].severity, "info");
  EXPECT_EQ(diags[0].message, "WebCodecs encoder opened: capture 2880x1800 \u2192 encode 1728x1080 @ 30 fps");

  const auto sent = chunks();
  ASSERT_GE(sent.size(), 4U);
  EXPECT_TRUE(sent[0].is_keyframe);
  for (const auto& c : sent) {
    EXPECT_EQ(c.width, 1728U);
    EXPECT_EQ(c.height, 1080U);
    EXPECT_EQ(c.codec, VideoCodec::H264Software);
    EXPECT_TRUE(c.captured_at.has_value());
    EXPECT_EQ(c.data_base64.size() % 4, 0U);
  }
  const auto probed = probe(testing::StreamFile::AnnexB, "h264");
  ASSERT_EQ(probed.frames.size(), sent.size());
  EXPECT_TRUE(probed.frames[0].key_frame);
  for (const auto& f : probed.frames) {
    EXPECT_EQ(f.width, 1728U);
    EXPECT_EQ(f.height, 1080U);
  }
}

TEST_F(WebCodecsSession, ALargerCaptureReopensTheEncoderWithAKeyFrame) {
  write_displays(R"({"displays": [{"id": 1, "capture_size": [1280, 720], "fps": 30,
                                   "resize_after": 3, "resize_to": [2560, 1440]}]})");
  log::CapturedLog logs("vimo_agent::wcstream=warn");
  std::size_t big = 0;
  const Status done = run(inputs(), [&](const AgentMessage& m) {
    const auto* c = std::get_if<agent::RemoteDesktopVideoChunk>(&m);
    if (c != nullptr && c->width == 1920 && ++big == 3) stop_->store(true);
  });
  ASSERT_TRUE(done.ok()) << done.error().chain_text();

  const auto diags = diagnostics();
  ASSERT_EQ(diags.size(), 2U);
  EXPECT_EQ(diags[1].code, "wc_encoder_resized");
  EXPECT_EQ(diags[1].message, "WebCodecs encoder reopened after capture resize: 2560x1440 \u2192 1920x1080");
  bool warned = false;
  for (const auto& line : logs.lines()) {
    warned = warned || (line.find("capture dimensions changed; reopening WebCodecs encoder") != std::string::npos &&
                        line.find("old_w=1280 old_h=720 new_w=2560 new_h=1440") != std::string::npos);
  }
  EXPECT_TRUE(warned);

  const auto sent = chunks();
  std::size_t first_big = sent.size();
  for (std::size_t i = 0; i < sent.size(); ++i) {
    if (sent[i].width == 1920) {
      first_big = i;
      break;
    }
  }
  ASSERT_GT(first_big, 0U);
  ASSERT_LT(first_big, sent.size());
  EXPECT_TRUE(sent[first_big].is_keyframe);
  for (std::size_t i = first_big; i < sent.size(); ++i) EXPECT_EQ(sent[i].height, 1080U) << i;

  const auto probed = probe(testing::StreamFile::AnnexB, "h264");
  ASSERT_EQ(probed.frames.size(), sent.size());
  EXPECT_EQ(probed.frames[0].width, 1280U);
  EXPECT_EQ(probed.frames[first_big].width, 1920U);
  EXPECT_EQ(probed.frames[first_big].height, 1080U);
  EXPECT_TRUE(probed.frames[first_big].key_frame);
}

TEST_F(WebCodecsSession, Vp9ChunksInIvfDecode) {
  write_displays(R"({"displays": [{"id": 1, "capture_size": [320, 192], "fps": 30}]})");
  auto in = inputs();
  in.codec = VideoCodec::Vp9;
  const Status done = run(std::move(in), stop_after_chunks(stop_, 3));
  ASSERT_TRUE(done.ok()) << done.error().chain_text();
  const auto sent = chunks();
  ASSERT_GE(sent.size(), 3U);
  EXPECT_EQ(sent[0].codec, VideoCodec::Vp9);
  EXPECT_TRUE(sent[0].is_keyframe);
  const auto probed = probe(testing::StreamFile::Ivf, "ivf");
  ASSERT_EQ(probed.frames.size(), sent.size());
  for (const auto& f : probed.frames) {
    EXPECT_EQ(f.width, 320U);
    EXPECT_EQ(f.height, 192U);
  }
}

TEST_F(WebCodecsSession, AnEncoderThatCannotOpenEndsTheSessionWithItsFailure) {
  write_displays(R"({"displays": [{"id": 1, "capture_size": [320, 192], "fps": 30}]})");
  auto in = inputs();
  in.encoder_candidates = {"no_such_encoder"};
  const Status done = run(std::move(in), [](const AgentMessage&) {});
  ASSERT_FALSE(done.ok());
  EXPECT_TRUE(done.error().chain_text().starts_with("WebCodecs encode thread failed: ")) << done.error().chain_text();
  // Only the displays went out.
  ASSERT_EQ(messages_.size(), 1U);
  EXPECT_TRUE(std::holds_alternative<agent::RemoteDesktopDisplays>(messages_[0]));
}

TEST_F(WebCodecsSession, BlackFramesGiveOneDarkEventBeforeTheFortyFifthFramesChunk) {
  testing::write_replay(dir_ / "replay.bgra", 64, 64, 100, 10);
  // One frame at a time: the next is handed out once the chunk of the one before has come, so
  // that every frame is encoded however slow the machine.
  write_displays(fmt::format(R"({{"displays": [{{"id": 1, "capture_size": [64, 64], "content": "replay",
      "replay": {{"file": "{}", "width": 64, "height": 64}}, "delivery": "on_request", "frames": 110}}]}})",
                             (dir_ / "replay.bgra").string()));
  std::size_t chunks_before_dark = 0;
  bool dark = false;
  bool recovered = false;
  std::size_t after_recovered = 0;
  frameworks::standin::hand_out_frames(1);
  const Status done = run(inputs(), [&](const AgentMessage& m) {
    if (std::holds_alternative<agent::RemoteDesktopVideoChunk>(m)) {
      if (!dark) ++chunks_before_dark;
      if (recovered && ++after_recovered == 3) stop_->store(true);
      frameworks::standin::hand_out_frames(1);
    }
    if (const auto* d = std::get_if<agent::RemoteDesktopDiagnostic>(&m)) {
      if (d->code == "capture_dark_frames") dark = true;
      if (d->code == "capture_frames_recovered") recovered = true;
    }
  });
  ASSERT_TRUE(done.ok()) << done.error().chain_text();
  std::vector<std::string> codes;
  for (const auto& d : diagnostics()) codes.push_back(d.code);
  EXPECT_EQ(codes, (std::vector<std::string>{"wc_encoder_opened", "capture_dark_frames", "capture_frames_recovered"}));
  // The first 44 frames' chunks went before the event; the 45th frame's comes after it.
  EXPECT_EQ(chunks_before_dark, 44U);
  EXPECT_GE(after_recovered, 3U);
}

TEST_F(WebCodecsSession, AFailingSwitchIsGivenUpOnceWhileTheOldDisplayStreams) {
  write_displays(R"({"displays": [{"id": 1, "capture_size": [320, 192], "fps": 60},
                                  {"id": 2, "capture_size": [160, 96], "fps": 60}]})");
  log::CapturedLog logs("vimo_agent::wcstream=debug");
  auto in = inputs();
  in.timings.display_switch = DisplaySwitch::Timings{.window = 600ms, .retry = 60ms};
  bool selected = false;
  bool failed = false;
  std::size_t after = 0;
  const Status done = run(std::move(in), [&](const AgentMessage& m) {
    if (std::holds_alternative<agent::RemoteDesktopVideoChunk>(m) && !selected) {
      selected = true;
      write_displays(R"({"displays": [{"id": 1, "capture_size": [320, 192], "fps": 60},
                                      {"id": 2, "capture_size": [160, 96], "fps": 60}],
                         "faults": {"probe": "fail"}})");
      display_tx_.send(2);
    }
    if (const auto* d = std::get_if<agent::RemoteDesktopDiagnostic>(&m);
        d != nullptr && d->code == "display_switch_failed") {
      failed = true;
    }
    if (failed && std::holds_alternative<agent::RemoteDesktopVideoChunk>(m) && ++after == 5) stop_->store(true);
  });
  ASSERT_TRUE(done.ok()) << done.error().chain_text();
  std::size_t failures = 0;
  for (const auto& d : diagnostics()) {
    if (d.code != "display_switch_failed") continue;
    ++failures;
    EXPECT_EQ(d.severity, "warning");
    EXPECT_TRUE(d.message.starts_with("Could not switch to the selected monitor: ")) << d.message;
  }
  EXPECT_EQ(failures, 1U);
  for (const auto& c : chunks()) EXPECT_EQ(c.width, 320U);
  std::size_t retries = 0;
  for (const auto& line : logs.lines()) {
    if (line.find("failed to switch capture display; will retry") != std::string::npos) ++retries;
  }
  EXPECT_GE(retries, 2U);
  EXPECT_LE(retries, 11U);
}

TEST_F(WebCodecsSession, TheShownDisplayIsTheSessionDisplay) {
  // The main display is not the first entry: its size goes into the opened text and nothing reopens.
  write_displays(R"({"displays": [{"id": 1, "capture_size": [320, 192], "fps": 30},
                                  {"id": 2, "capture_size": [160, 96], "fps": 30}], "main": 2})");
  log::CapturedLog logs("vimo_agent::wcstream=warn");
  const Status done = run(inputs(), stop_after_chunks(stop_, 3));
  ASSERT_TRUE(done.ok()) << done.error().chain_text();
  const auto diags = diagnostics();
  ASSERT_EQ(diags.size(), 1U);
  EXPECT_EQ(diags[0].message, "WebCodecs encoder opened: capture 160x96 \u2192 encode 160x96 @ 30 fps");
  for (const auto& c : chunks()) EXPECT_EQ(c.width, 160U);
  for (const auto& line : logs.lines()) EXPECT_EQ(line.find("capture dimensions changed"), std::string::npos) << line;
}

TEST_F(WebCodecsSession, AClosedQueueAtTheFirstChunkEndsTheSessionWithSuccess) {
  write_displays(R"({"displays": [{"id": 1, "capture_size": [320, 192], "fps": 30}]})");
  log::CapturedLog logs("vimo_agent::wcstream=info");
  // The forwarder goes once it has taken the displays.
  auto [tx, rx] = make_agent_queue(1);
  auto in = inputs();
  in.sender = std::move(tx);
  Task<Status> session = webcodecs_session_task(runtime_->blocking_pool(), std::move(in));
  auto ended = boost::asio::co_spawn(runtime_->executor(), std::move(session), boost::asio::use_future);
  Task<std::optional<AgentMessage>> next = rx.receive();
  const std::optional<AgentMessage> first = block_on(runtime_->executor(), std::move(next));
  ASSERT_TRUE(first.has_value());
  EXPECT_TRUE(std::holds_alternative<agent::RemoteDesktopDisplays>(*first));
  rx.reset();
  ASSERT_EQ(ended.wait_for(20s), std::future_status::ready);
  const Status result = ended.get();
  EXPECT_TRUE(result.ok()) << result.error().chain_text();
  EXPECT_TRUE(stop_->load());  // the task set it before it waited for the thread
  bool dropped = false;
  for (const auto& line : logs.lines()) {
    dropped = dropped || (line.find("WebSocket sender dropped; ending WebCodecs session") != std::string::npos &&
                          line.find("sent_chunks=0") != std::string::npos);
  }
  EXPECT_TRUE(dropped);
}

Task<void> run_to_end(Task<Status> session) {
  try {
    (void)co_await std::move(session);
  } catch (const std::exception&) {
    // the abort's own end
  }
}

TEST_F(WebCodecsSession, AnAbortedSessionEndsOnlyAfterItsEncodeThreadHas) {
  // Frames only as handed out: after the first, the encode thread finds no frame, so only the stop
  // flag ends it (an abort's closed event queue is never offered a chunk).
  write_displays(R"({"displays": [{"id": 1, "capture_size": [320, 192], "delivery": "on_request"}]})");
  auto [tx, rx] = make_agent_queue(kAgentQueueCapacity);
  auto in = inputs();
  in.sender = std::move(tx);
  Task<Status> session = webcodecs_session_task(runtime_->blocking_pool(), std::move(in));
  Task<void> running = run_to_end(std::move(session));
  TaskHandle task = TaskHandle::spawn(runtime_->executor(), std::move(running));
  frameworks::standin::hand_out_frames(1);
  auto next = [&] {
    Task<ReceiveOrTimeout<AgentMessage>> receiving = receive_until(rx, std::chrono::steady_clock::now() + 500ms);
    return block_on(runtime_->executor(), std::move(receiving));
  };
  bool chunk = false;
  for (const auto until = std::chrono::steady_clock::now() + 20s; !chunk && std::chrono::steady_clock::now() < until;) {
    auto got = next();
    if (std::holds_alternative<QueueEnded>(got)) break;
    if (auto* m = std::get_if<AgentMessage>(&got)) chunk = std::holds_alternative<agent::RemoteDesktopVideoChunk>(*m);
  }
  ASSERT_TRUE(chunk) << "no chunk came";
  task.abort();
  ASSERT_TRUE(testing::eventually([&] { return task.finished(); }, 20s, 10ms));
  // Once the task has ended, every sender of the outgoing queue is gone: the thread's as well.
  bool ended = false;
  for (const auto until = std::chrono::steady_clock::now() + 10s; !ended && std::chrono::steady_clock::now() < until;) {
    ended = std::holds_alternative<QueueEnded>(next());
  }
  stop_->store(true);  // lets a thread left behind go
  EXPECT_TRUE(ended) << "the encode thread outlived its aborted session";
}

TEST(WebCodecsFrameRate, ClampedAndTurnedIntoTicks) {
  struct Case {
    std::uint32_t fps;
    std::chrono::milliseconds interval;
  };
  for (const Case c : {Case{0, 1000ms}, Case{30, 33ms}, Case{61, 16ms}}) {
    EXPECT_EQ(webcodecs_frame_interval(webcodecs_frame_rate(c.fps)), c.interval) << c.fps;
  }
}

}  // namespace
}  // namespace vimo
