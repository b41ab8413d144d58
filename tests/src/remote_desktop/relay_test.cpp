// Relayed sessions in-process on the screen-capture stand-in: the frames decoded with djpeg, their
// size and quality, skipping of a still screen, live control, display switching, black frames and
// the ends of a session.
#include "src/remote_desktop/relay.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <future>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include "src/logging/logging.h"

#include "tests/src/remote_desktop/media_session_harness.h"
#include "tests/support/eventually.h"
#include "tests/support/log_lines.h"

namespace vimo {
namespace {

using namespace std::chrono_literals;

struct JpegInfo {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
};

// The size djpeg decodes the picture at.
JpegInfo djpeg_size(const std::vector<std::uint8_t>& jpeg) {
  testing::TempDir dir;
  testing::write_file(dir / "frame.jpg", std::string(jpeg.begin(), jpeg.end()));
  const auto run = testing::run_process(
      {"/usr/bin/djpeg", "-pnm", "-outfile", (dir / "frame.ppm").string(), (dir / "frame.jpg").string()});
  EXPECT_EQ(run.status, 0) << run.err;
  std::istringstream ppm(testing::read_file(dir / "frame.ppm"));
  std::string magic;
  JpegInfo info;
  ppm >> magic >> info.width >> info.height;
  EXPECT_TRUE(magic == "P6" || magic == "P5") << magic;
  return info;
}

// The quality whose scaled standard luminance table the picture's first quantisation table is
// (compared as sorted values, so the order of the coefficients does not matter); 0 when none is.
int jpeg_quality(const std::vector<std::uint8_t>& jpeg) {
  static constexpr std::array<int, 64> kLuminance = {
      16, 11,  10,  16, 24, 40, 51, 61, 12,  12,  14,  19,  26, 58, 60, 55,  14,  13,  16,  24, 40, 57,
      69, 56,  14,  17, 22, 29, 51, 87, 80,  62,  18,  22,  37, 56, 68, 109, 103, 77,  24,  35, 55, 64,
      81, 104, 113, 92, 49, 64, 78, 87, 103, 121, 120, 101, 72, 92, 95, 98,  112, 100, 103, 99};
  std::vector<int> table;
  for (std::size_t i = 2; i + 4 < jpeg.size();) {
    if (jpeg[i] != 0xff) return 0;
    const std::size_t length = std::size_t{jpeg[i + 2]} << 8 | jpeg[i + 3];
    if (jpeg[i + 1] == 0xdb && (jpeg[i + 4] >> 4) == 0 && i + 5 + 64 <= jpeg.size()) {
      table.assign(jpeg.begin() + static_cast<std::ptrdiff_t>(i + 5),
                   jpeg.begin() + static_cast<std::ptrdiff_t>(i + 69));
      break;
    }
    i += 2 + length;
  }
  if (table.empty()) return 0;
  std::sort(table.begin(), table.end());
  for (int q = 1; q <= 100; ++q) {
    const int scale = q < 50 ? 5000 / q : 200 - 2 * q;
    std::vector<int> want;
    for (int base : kLuminance) want.push_back(std::clamp((base * scale + 50) / 100, 1, 255));
    std::sort(want.begin(), want.end());
    if (want == table) return q;
  }
  return 0;
}

class RelaySession : public testing::MediaSessionTest {
 protected:
  RelaySessionInputs inputs() {
    RelaySessionInputs in;
    in.device_id = "device-1";
    in.session_id = "relay-1";
    in.target_width = 1920;
    in.target_height = 1080;
    in.target_fps = 30;
    in.control = control_rx_;
    in.display_selection = display_rx_;
    in.stop = stop_;
    in.capture = capture_options();
    in.timings.frame_interval = 0ms;  // each tick waits only for the next frame
    in.timings.report_interval = 0s;  // every update reports
    return in;
  }

  Status run(RelaySessionInputs in, const std::function<void(const AgentMessage&)>& on_message,
             std::size_t capacity = kAgentQueueCapacity) {
    return drain(
        [&](AgentSender tx) {
          in.sender = std::move(tx);
          Task<Status> session = join_relay_capture_thread(runtime_->blocking_pool(), std::move(in));
          return boost::asio::co_spawn(runtime_->executor(), std::move(session), boost::asio::use_future);
        },
        on_message, capacity);
  }

  std::vector<agent::RemoteDesktopFrame> frames() const { return of_kind<agent::RemoteDesktopFrame>(); }
  std::vector<std::string> diagnostic_codes() const {
    std::vector<std::string> codes;
    for (const auto& d : of_kind<agent::RemoteDesktopDiagnostic>()) codes.push_back(d.code);
    return codes;
  }

  WatchSender<RelayControl> control_tx_;
  WatchReceiver<RelayControl> control_rx_;
  WatchSender<std::uint32_t> display_tx_;
  WatchReceiver<std::uint32_t> display_rx_;

  void SetUp() override {
    MediaSessionTest::SetUp();
    std::tie(control_tx_, control_rx_) = make_watch<RelayControl>({});
    std::tie(display_tx_, display_rx_) = make_watch<std::uint32_t>(0);
  }
};

std::function<void(const AgentMessage&)> stop_after_frames(std::shared_ptr<std::atomic<bool>> stop, std::size_t n) {
  auto seen = std::make_shared<std::size_t>(0);
  return [stop, n, seen](const AgentMessage& m) {
    if (std::holds_alternative<agent::RemoteDesktopFrame>(m) && ++*seen >= n) stop->store(true);
  };
}

TEST_F(RelaySession, FramesDecodeAtTheSizeTheTargetsGive) {
  struct Case {
    std::uint32_t capture_w, capture_h, target_w, target_h;
    JpegInfo want;
  };
  const Case cases[] = {
      {2560, 1440, 1280, 1280, {1280, 720}}, {1280, 720, 1920, 1080, {1280, 720}}, {320, 200, 0, 1080, {1, 1}}};
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.capture_w << "x" << c.capture_h << " to " << c.target_w << "x"
                                      << c.target_h);
    messages_.clear();
    stop_->store(false);
    write_displays(
        fmt::format(R"({{"displays": [{{"id": 1, "capture_size": [{}, {}], "fps": 20}}]}})", c.capture_w, c.capture_h));
    auto in = inputs();
    in.target_width = c.target_w;
    in.target_height = c.target_h;
    const Status done = run(std::move(in), stop_after_frames(stop_, 1));
    ASSERT_TRUE(done.ok()) << done.error().chain_text();
    const auto sent = frames();
    ASSERT_GE(sent.size(), 1U);
    const auto& frame = sent.front();
    EXPECT_EQ(frame.format, "jpeg");
    EXPECT_EQ(frame.device_id, "device-1");
    EXPECT_EQ(frame.session_id, "relay-1");
    EXPECT_TRUE(frame.captured_at.has_value());
    const auto jpeg = testing::decode_base64(frame.data_base64);
    const JpegInfo decoded = djpeg_size(jpeg);
    EXPECT_EQ(decoded.width, c.want.width);
    EXPECT_EQ(decoded.height, c.want.height);
    EXPECT_EQ(frame.width, c.want.width);
    EXPECT_EQ(frame.height, c.want.height);
    // The displays go first, once.
    ASSERT_FALSE(messages_.empty());
    EXPECT_TRUE(std::holds_alternative<agent::RemoteDesktopDisplays>(messages_.front()));
    EXPECT_EQ(of_kind<agent::RemoteDesktopDisplays>().size(), 1U);
  }
}

TEST_F(RelaySession, LiveControlChangesQualityAndIsLoggedOnlyWhenItDiffers) {
  write_displays(R"({"displays": [{"id": 1, "capture_size": [320, 200], "fps": 30}]})");
  log::CapturedLog logs("vimo_agent::relay=info");
  auto in = inputs();
  const RelayControl start{in.target_width, in.target_height, in.target_fps, std::nullopt};
  std::size_t seen = 0;
  const Status done = run(std::move(in), [&](const AgentMessage& m) {
    if (!std::holds_alternative<agent::RemoteDesktopFrame>(m)) return;
    ++seen;
    if (seen == 1) control_tx_.send(start);  // equal: nothing changes
    if (seen == 3) control_tx_.send(RelayControl{320, 200, 30, 10});
    if (seen == 6) control_tx_.send(RelayControl{320, 200, 30, 100});
    if (seen == 9) control_tx_.send(RelayControl{320, 200, 30, 100});  // equal again
    if (seen == 11) stop_->store(true);
  });
  ASSERT_TRUE(done.ok()) << done.error().chain_text();
  const auto sent = frames();
  ASSERT_GE(sent.size(), 11U);
  EXPECT_EQ(jpeg_quality(testing::decode_base64(sent[0].data_base64)), 80);
  EXPECT_EQ(jpeg_quality(testing::decode_base64(sent.back().data_base64)), 95);
  bool saw_30 = false;
  for (const auto& f : sent) saw_30 = saw_30 || jpeg_quality(testing::decode_base64(f.data_base64)) == 30;
  EXPECT_TRUE(saw_30);

  std::size_t applied = 0;
  for (const auto& line : logs.lines()) {
    if (line.find("applying live relay control update") == std::string::npos) continue;
    ++applied;
    EXPECT_NE(line.find("RelayControl { target_width: 320"), std::string::npos) << line;
  }
  EXPECT_EQ(applied, 2U);
}

TEST_F(RelaySession, AStillScreenSendsOneFrameThenOneEverySixtyTicks) {
  write_displays(R"({"displays": [{"id": 1, "capture_size": [320, 200], "content": "still", "fps": 250}]})");
  std::vector<RemoteDesktopPerformance> after_frame;  // the report that follows each sent frame
  bool frame_pending = false;
  const Status done = run(inputs(), [&](const AgentMessage& m) {
    if (std::holds_alternative<agent::RemoteDesktopFrame>(m)) frame_pending = true;
    if (const auto* p = std::get_if<agent::RemoteDesktopPerformance>(&m); p != nullptr && frame_pending) {
      frame_pending = false;
      after_frame.push_back(p->performance);
      if (after_frame.size() == 3) stop_->store(true);
    }
  });
  ASSERT_TRUE(done.ok()) << done.error().chain_text();
  ASSERT_EQ(after_frame.size(), 3U);
  for (std::size_t k = 0; k < 3; ++k) {
    EXPECT_EQ(after_frame[k].capture_total, 1 + 60 * k) << k;
    EXPECT_EQ(after_frame[k].sent_total, k + 1) << k;
    EXPECT_EQ(after_frame[k].encode_total, k + 1) << k;
    EXPECT_EQ(after_frame[k].dropped_total, 59 * k) << k;
  }
  // Totals never decrease from one report to the next.
  const auto reports = of_kind<agent::RemoteDesktopPerformance>();
  for (std::size_t i = 1; i < reports.size(); ++i) {
    EXPECT_GE(reports[i].performance.capture_total, reports[i - 1].performance.capture_total);
    EXPECT_GE(reports[i].performance.dropped_total, reports[i - 1].performance.dropped_total);
    EXPECT_GE(reports[i].performance.sent_total, reports[i - 1].performance.sent_total);
  }
}

TEST_F(RelaySession, BlackFramesGiveOneDarkEventAndContentOneRecovered) {
  testing::write_replay(dir_ / "replay.bgra", 64, 64, 100, 10);
  // One frame at a time: the next is handed out once the report of the tick that captured the one
  // before has come, so that every frame is looked at however slow the machine.
  write_displays(fmt::format(R"({{"displays": [{{"id": 1, "capture_size": [64, 64], "content": "replay",
      "replay": {{"file": "{}", "width": 64, "height": 64}}, "delivery": "on_request", "frames": 110}}]}})",
                             (dir_ / "replay.bgra").string()));
  std::optional<std::uint64_t> captured_at_dark;
  std::size_t frames_after_recovered = 0;
  bool recovered = false;
  std::uint64_t handed_out = 1;
  frameworks::standin::hand_out_frames(1);
  const Status done = run(inputs(), [&](const AgentMessage& m) {
    if (const auto* p = std::get_if<agent::RemoteDesktopPerformance>(&m)) {
      if (captured_at_dark && *captured_at_dark == 0) captured_at_dark = p->performance.capture_total;
      if (p->performance.capture_total == handed_out) {
        ++handed_out;
        frameworks::standin::hand_out_frames(1);
      }
    }
    if (const auto* d = std::get_if<agent::RemoteDesktopDiagnostic>(&m)) {
      if (d->code == "capture_dark_frames") captured_at_dark = 0;
      if (d->code == "capture_frames_recovered") recovered = true;
    }
    if (recovered && std::holds_alternative<agent::RemoteDesktopFrame>(m) && ++frames_after_recovered == 3) {
      stop_->store(true);
    }
  });
  ASSERT_TRUE(done.ok()) << done.error().chain_text();
  EXPECT_EQ(diagnostic_codes(), (std::vector<std::string>{"capture_dark_frames", "capture_frames_recovered"}));
  // The event went out in the tick of the 45th captured frame, before that frame's report.
  ASSERT_TRUE(captured_at_dark.has_value());
  EXPECT_EQ(*captured_at_dark, 45U);
  // The first content frame follows the recovered event at once.
  for (std::size_t i = 0; i + 1 < messages_.size(); ++i) {
    const auto* d = std::get_if<agent::RemoteDesktopDiagnostic>(&messages_[i]);
    if (d == nullptr || d->code != "capture_frames_recovered") continue;
    EXPECT_TRUE(std::holds_alternative<agent::RemoteDesktopFrame>(messages_[i + 1]));
  }
}

TEST_F(RelaySession, AFailingSwitchIsRetriedAndGivenUpOnceWhileTheOldDisplayStreams) {
  write_displays(R"({"displays": [{"id": 1, "capture_size": [320, 200], "fps": 60},
                                  {"id": 2, "capture_size": [160, 100], "fps": 60}]})");
  log::CapturedLog logs("vimo_agent::relay=debug");
  auto in = inputs();
  in.timings.display_switch = DisplaySwitch::Timings{.window = 600ms, .retry = 60ms};
  bool selected = false;
  std::size_t frames_after_failure = 0;
  bool failed = false;
  const Status done = run(std::move(in), [&](const AgentMessage& m) {
    if (std::holds_alternative<agent::RemoteDesktopFrame>(m) && !selected) {
      selected = true;
      // From now on every probe of the shareable content fails.
      write_displays(R"({"displays": [{"id": 1, "capture_size": [320, 200], "fps": 60},
                                      {"id": 2, "capture_size": [160, 100], "fps": 60}],
                         "faults": {"probe": "fail"}})");
      display_tx_.send(2);
    }
    if (const auto* d = std::get_if<agent::RemoteDesktopDiagnostic>(&m);
        d != nullptr && d->code == "display_switch_failed") {
      failed = true;
    }
    if (failed && std::holds_alternative<agent::RemoteDesktopFrame>(m) && ++frames_after_failure == 5) {
      stop_->store(true);
    }
  });
  ASSERT_TRUE(done.ok()) << done.error().chain_text();
  const auto diagnostics = of_kind<agent::RemoteDesktopDiagnostic>();
  ASSERT_EQ(diagnostics.size(), 1U);
  EXPECT_EQ(diagnostics[0].severity, "warning");
  EXPECT_TRUE(diagnostics[0].message.starts_with("Could not switch to the selected monitor: "))
      << diagnostics[0].message;
  // Frames of the old display keep flowing, at its size.
  for (const auto& f : frames()) {
    EXPECT_EQ(f.width, 320U);
    EXPECT_EQ(f.height, 200U);
  }
  std::size_t retries = 0;
  std::size_t gave_up = 0;
  for (const auto& line : logs.lines()) {
    if (line.find("failed to switch relay capture display; will retry") != std::string::npos) ++retries;
    if (line.find("giving up on relay display switch after retry window elapsed") != std::string::npos) ++gave_up;
  }
  // One attempt at once, then one every 60 ms (or every tick, when slower) within 600 ms; a loaded
  // machine makes the ticks longer.
  EXPECT_GE(retries, 2U);
  EXPECT_LE(retries, 11U);
  EXPECT_EQ(gave_up, 1U);
}

TEST_F(RelaySession, TheRequestedDisplayIsUsedAndTheOneShownNeedsNoSwitch) {
  // The main display is not the first entry: asking for it switches nothing and warns of nothing.
  write_displays(R"({"displays": [{"id": 1, "capture_size": [320, 200], "fps": 30},
                                  {"id": 2, "capture_size": [160, 100], "fps": 30}], "main": 2})");
  log::CapturedLog logs("vimo_agent::relay=info");
  auto in = inputs();
  in.display_id = 2;
  const Status done = run(std::move(in), stop_after_frames(stop_, 1));
  ASSERT_TRUE(done.ok()) << done.error().chain_text();
  ASSERT_FALSE(frames().empty());
  EXPECT_EQ(frames().front().width, 160U);
  bool opened = false;
  for (const auto& line : logs.lines()) {
    EXPECT_EQ(line.find("requested display"), std::string::npos) << line;
    if (line.find("relayed remote desktop capture opened") != std::string::npos) {
      opened = true;
      EXPECT_NE(line.find("display_width=160"), std::string::npos) << line;
    }
  }
  EXPECT_TRUE(opened);

  // Another display asked for at the start is switched to.
  messages_.clear();
  stop_->store(false);
  in = inputs();
  in.display_id = 1;
  const Status again = run(std::move(in), stop_after_frames(stop_, 1));
  ASSERT_TRUE(again.ok()) << again.error().chain_text();
  ASSERT_FALSE(frames().empty());
  EXPECT_EQ(frames().front().width, 320U);
}

TEST_F(RelaySession, AClosedQueueEndsTheSessionWithSuccess) {
  write_displays(R"({"displays": [{"id": 1, "capture_size": [320, 200], "fps": 30}]})");
  auto [tx, rx] = make_agent_queue(4);
  auto in = inputs();
  in.sender = std::move(tx);
  rx.reset();  // the forwarder has gone
  Task<Status> session = join_relay_capture_thread(runtime_->blocking_pool(), std::move(in));
  auto done = boost::asio::co_spawn(runtime_->executor(), std::move(session), boost::asio::use_future);
  ASSERT_EQ(done.wait_for(10s), std::future_status::ready);
  const Status result = done.get();
  EXPECT_TRUE(result.ok()) << result.error().chain_text();
  EXPECT_FALSE(stop_->load());
}

TEST_F(RelaySession, AQueueNobodyReadsNeverHoldsTheCaptureThread) {
  write_displays(R"({"displays": [{"id": 1, "capture_size": [320, 200], "fps": 30}]})");
  log::CapturedLog log("vimo_agent::remote_desktop=warn");
  auto [tx, rx] = make_agent_queue(1);
  auto in = inputs();
  in.sender = std::move(tx);
  in.timings.send_limit = 50ms;
  Task<Status> session = join_relay_capture_thread(runtime_->blocking_pool(), std::move(in));
  auto done = boost::asio::co_spawn(runtime_->executor(), std::move(session), boost::asio::use_future);
  // The displays fill the queue; the frames after them wait their bound and are dropped.
  const bool dropping =
      testing::eventually([&] { return !testing::matching(log, "outgoing queue stayed full; dropping").empty(); }, 20s);
  stop_->store(true);
  const bool ended = done.wait_for(20s) == std::future_status::ready;
  if (!ended) rx.reset();  // lets a thread stuck on the queue go
  ASSERT_TRUE(dropping);
  ASSERT_TRUE(ended) << "the capture thread waited on the full queue";
  const Status result = done.get();
  EXPECT_TRUE(result.ok()) << result.error().chain_text();
  auto first = rx.try_receive();
  ASSERT_TRUE(first.has_value());
  EXPECT_TRUE(std::holds_alternative<agent::RemoteDesktopDisplays>(*first));
}

TEST_F(RelaySession, NoDisplayEndsTheSessionWithTheCapturesReason) {
  testing::write_file(dir_ / "tcc.json", R"({"screen_recording": false})");
  const Status done = run(inputs(), [](const AgentMessage&) {});
  ASSERT_FALSE(done.ok());
  EXPECT_TRUE(done.error().chain_text().starts_with("no displays available for relayed remote desktop: "))
      << done.error().chain_text();
  EXPECT_TRUE(messages_.empty());
}

TEST(RelayFrameRate, ClampedAndTurnedIntoTicks) {
  struct Case {
    std::uint32_t fps, rate;
    std::chrono::milliseconds interval;
  };
  for (const Case c : {Case{0, 1, 1000ms}, Case{2, 2, 500ms}, Case{30, 30, 33ms}, Case{45, 30, 33ms}}) {
    EXPECT_EQ(relay_frame_rate(c.fps), c.rate) << c.fps;
    EXPECT_EQ(relay_frame_interval(relay_frame_rate(c.fps)), c.interval) << c.fps;
  }
}

}  // namespace
}  // namespace vimo
