// The capture skeleton on its own: how a capture thread's end is told (its result, the text of
// the fault that ended it, its state released first), and the order of the watchdog's events and
// the frames in the loop, on the stand-in display handing out one frame at a time.
#include "src/remote_desktop/capture_session.h"

#include <algorithm>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "src/base/block_on.h"
#include "src/logging/logging.h"
#include "src/platform/frameworks/displays_standin.h"

#include "tests/src/remote_desktop/media_session_harness.h"
#include "tests/support/log_lines.h"

namespace vimo {
namespace {

using namespace std::chrono_literals;

TEST(CaptureThread, ItsEndTellsWhatTheBodyDidAfterReleasingWhatTheBodyOwned) {
  auto runtime = Runtime::create(Runtime::Options{.worker_threads = 1, .blocking_threads = 1});
  ASSERT_TRUE(runtime.ok());
  struct Case {
    const char* name;
    std::function<Status()> body;
    bool returned;
    std::string status;  // the chain text under "capture"; empty: success
  };
  const Case cases[] = {
      {"returns success", [] { return Status{}; }, true, ""},
      {"returns a failure", [] { return Status(error_from_message("encoder gone")); }, true, "encoder gone"},
      {"throws an exception", []() -> Status { throw std::runtime_error("boom"); }, false, "capture: boom"},
      {"throws something else", []() -> Status { throw 7; }, false, "capture: non-string panic payload"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto owned = std::make_shared<int>(0);
    std::weak_ptr<int> watched = owned;
    CaptureThread thread = CaptureThread::start((*runtime)->blocking_pool(),
                                                [owned = std::move(owned), body = c.body]() { return body(); });
    Task<CaptureThreadEnd> joining = thread.join();
    CaptureThreadEnd end = block_on((*runtime)->executor(), std::move(joining));
    EXPECT_TRUE(watched.expired()) << "the end came before the body's state was released";
    EXPECT_EQ(end.result.has_value(), c.returned);
    EXPECT_EQ(end.fault.has_value(), !c.returned);
    EXPECT_FALSE(end.never_ran());
    const Status status = std::move(end).status("capture");
    EXPECT_EQ(status.ok() ? std::string() : status.error().chain_text(), c.status);
  }
  (*runtime)->shutdown();
}

TEST(CaptureReporter, AFullQueueCostsEachMessageOneBoundAndEachRunOfDropsOneWarning) {
  auto runtime = Runtime::create(Runtime::Options{.worker_threads = 1, .blocking_threads = 1});
  ASSERT_TRUE(runtime.ok());
  log::CapturedLog log("vimo_agent::remote_desktop=warn");
  auto [tx, rx] = make_agent_queue(1);
  CaptureReporter reporter((*runtime)->executor(), tx, "device-1", "s1", PerfMeter::create(), 20ms);
  auto message = [] { return AgentMessage{agent::RemoteDesktopDiagnostic{"device-1", "s1", "c", "info", "m", {}}}; };
  auto warnings = [&] { return testing::matching(log, "outgoing queue stayed full").size(); };

  // This thread is no worker of the runtime, so it may wait as the capture thread does.
  struct Step {
    int take;  // messages the forwarder takes first
    CaptureSend sent;
    std::size_t warnings;  // logged so far
  };
  const Step steps[] = {
      {0, CaptureSend::Queued, 0},   {0, CaptureSend::TimedOut, 1}, {0, CaptureSend::TimedOut, 1},
      {0, CaptureSend::TimedOut, 1}, {1, CaptureSend::Queued, 1},   {0, CaptureSend::TimedOut, 2},
  };
  for (std::size_t i = 0; i < std::size(steps); ++i) {
    for (int n = 0; n < steps[i].take; ++n) EXPECT_TRUE(rx.try_receive().has_value()) << "step " << i;
    EXPECT_EQ(reporter.send(message()), steps[i].sent) << "step " << i;
    EXPECT_EQ(warnings(), steps[i].warnings) << "step " << i;
  }
  rx.reset();
  EXPECT_EQ(reporter.send(message()), CaptureSend::Closed);
  (*runtime)->shutdown();
}

// Records what reaches it, and hands out the next frame after each one until `done` says the
// loop has seen enough.
class RecordingSink final : public CaptureSink {
 public:
  using Done = std::function<bool(const std::vector<std::string>& seen)>;
  explicit RecordingSink(Done done) : done_(std::move(done)) {}

  bool event(CaptureEvent /*kind*/, const SessionNotice& notice) override {
    seen.emplace_back(notice.code);
    return true;
  }
  Result<bool> consume(platform::CapturedFrame& /*frame*/) override {
    seen.emplace_back("frame");
    if (done_(seen)) return false;
    frameworks::standin::hand_out_frames(1);
    return true;
  }
  std::chrono::milliseconds interval() const override { return 0ms; }

  std::vector<std::string> seen;

 private:
  Done done_;
};

std::size_t count_of(const std::vector<std::string>& items, std::string_view what) {
  return static_cast<std::size_t>(std::count(items.begin(), items.end(), what));
}

std::size_t lines_with(const log::CapturedLog& logs, std::string_view what) {
  std::size_t n = 0;
  for (const auto& line : logs.lines()) n += line.find(what) != std::string::npos ? 1 : 0;
  return n;
}

constexpr CaptureTexts kTexts{.log_target = "vimo_agent::capture_test",
                              .no_displays = "no displays",
                              .switch_retry = "switch retried",
                              .switch_gave_up = "switch given up",
                              .switch_failed = "switch failed"};

// Runs the loop on a thread of its own (it blocks) until the sink ends it.
Status run_loop(Runtime& runtime, OpenedCapture& opened, WatchReceiver<std::uint32_t>& selection, CaptureSink& sink,
                const CaptureLoopSettings& settings) {
  auto [tx, rx] = make_agent_queue(64);
  CaptureReporter reporter(runtime.executor(), tx, "device-1", "s1", PerfMeter::create());
  std::atomic<bool> stop{false};
  frameworks::standin::hand_out_frames(1);
  Status ended;
  std::thread loop([&] { ended = run_capture_loop(reporter, opened.capture, selection, stop, sink, settings); });
  loop.join();
  return ended;
}

class CaptureLoop : public testing::MediaSessionTest {};

TEST_F(CaptureLoop, WatchdogEventsComeJustBeforeTheFrameThatRaisedThem) {
  std::vector<std::string> with_watchdog(44, "frame");
  with_watchdog.insert(with_watchdog.end(), {"capture_dark_frames", "frame", "frame", "capture_frames_recovered",
                                             "frame", "frame", "frame", "frame"});
  struct Case {
    const char* name;
    bool watch;
    std::vector<std::string> want;
  };
  const Case cases[] = {{"watched", true, with_watchdog},
                        {"not watched", false, std::vector<std::string>(50, "frame")}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A stand-in directory of the case's own, so that it counts its own handed-out frames: 46
    // black frames, then content.
    testing::TempDir dir;
    testing::write_file(dir / "tcc.json", R"({"screen_recording": true})");
    testing::write_replay(dir / "replay.bgra", 64, 64, 46, 4);
    testing::write_file(dir / "displays.json",
                        fmt::format(R"({{"displays": [{{"id": 1, "capture_size": [64, 64], "content": "replay",
        "replay": {{"file": "{}", "width": 64, "height": 64}}, "delivery": "on_request", "frames": 50}}]}})",
                                    (dir / "replay.bgra").string()));
    frameworks::ScopedStandinDirectory standin(dir.path());
    auto opened =
        open_session_capture(kTexts, CaptureOpening{"s1", LinuxCaptureBackend::Auto, capture_options(), std::nullopt});
    ASSERT_TRUE(opened.ok()) << opened.error().chain_text();
    auto [selection_tx, selection_rx] = make_watch<std::uint32_t>(0);
    RecordingSink sink([](const std::vector<std::string>& seen) { return count_of(seen, "frame") == 50; });
    const CaptureLoopSettings settings{.texts = &kTexts, .watch_black_frames = c.watch};
    const Status ended = run_loop(*runtime_, opened.value(), selection_rx, sink, settings);
    EXPECT_TRUE(ended.ok()) << ended.error().chain_text();
    EXPECT_EQ(sink.seen, c.want);
  }
}

TEST_F(CaptureLoop, ASwitchTriedOnceWarnsOnceAndARetriedOneEndsInOneEvent) {
  const std::string displays = R"("displays": [{"id": 1, "capture_size": [320, 200], "delivery": "on_request"},
                                               {"id": 2, "capture_size": [160, 100]}])";
  struct Case {
    const char* name;
    std::optional<DisplaySwitch::Timings> retry;
    RecordingSink::Done done;
    std::size_t failed_warnings, given_up, events;
  };
  const Case cases[] = {
      // Twenty frames after the selection: a retry would have come by then.
      {"tried once", std::nullopt, [](const auto& seen) { return count_of(seen, "frame") == 20; }, 1, 0, 0},
      {"retried", DisplaySwitch::Timings{.window = 100ms, .retry = 10ms},
       [](const auto& seen) {
         const auto event = std::find(seen.begin(), seen.end(), "display_switch_failed");
         return event != seen.end() && std::count(event, seen.end(), "frame") == 3;
       },
       0, 1, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    log::CapturedLog logs("vimo_agent::capture_test=debug");
    write_displays("{" + displays + "}");
    auto opened = open_session_capture(kTexts, CaptureOpening{"s1", LinuxCaptureBackend::Auto, capture_options(), 1});
    ASSERT_TRUE(opened.ok()) << opened.error().chain_text();
    // From now on every probe of the shareable content fails.
    write_displays("{" + displays + R"(, "faults": {"probe": "fail"}})");
    auto [selection_tx, selection_rx] = make_watch<std::uint32_t>(0);
    selection_tx.send(2);
    RecordingSink sink(c.done);
    const CaptureLoopSettings settings{.texts = &kTexts, .switch_retry = c.retry};
    const Status ended = run_loop(*runtime_, opened.value(), selection_rx, sink, settings);
    EXPECT_TRUE(ended.ok()) << ended.error().chain_text();
    EXPECT_EQ(lines_with(logs, "switch failed"), c.failed_warnings);
    EXPECT_EQ(lines_with(logs, "switch given up"), c.given_up);
    EXPECT_EQ(count_of(sink.seen, "display_switch_failed"), c.events);
    if (c.retry) {
      EXPECT_GE(lines_with(logs, "switch retried"), 1U);
    }
    // The old display kept streaming throughout.
    EXPECT_EQ(opened.value().capture.current_display(), std::optional<std::uint32_t>(1));
  }
}

}  // namespace
}  // namespace vimo
