// The capture side that the three remote-desktop transports share (the relay, the encoded chunk
// stream and WebRTC): opening the capture on the shown or requested display, the blocking capture
// loop (stop flag, display switching, room in the hand-over queue, the newest frame, the
// black-frame watchdog, pacing), the performance reports of the capture thread, and the thread
// itself with the text of the fault that ends it. What a transport does with a frame is its
// `CaptureSink`: a JPEG frame message, encoded chunks, or media samples.
//
//   VIMO_TRY(auto opened, open_session_capture(kTexts, opening));        // blocking
//   CaptureReporter reporter(handle, sender, device_id, session_id, meter);
//   MySink sink(reporter, ...);
//   Status end = run_capture_loop(reporter, opened.capture, selection, *stop, sink, settings);
//
//   CaptureThread thread = CaptureThread::start(pool, [..]() -> Status { ... });
//   CaptureThreadEnd end = co_await thread.join();
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "shared/messages/agent_message.h"
#include "shared/records/remote_desktop.h"
#include "src/base/error.h"
#include "src/base/oneshot.h"
#include "src/base/runtime.h"
#include "src/base/watch.h"
#include "src/logging/crashlog.h"
#include "src/net/agent_sender.h"
#include "src/platform/macos/capture.h"
#include "src/remote_desktop/perf_meter.h"
#include "src/remote_desktop/session_commands.h"
#include "src/remote_desktop/session_state.h"

namespace vimo {

// The length of a capture tick at a frame rate: 1000 ms over at least one frame, in whole
// milliseconds.
inline std::chrono::milliseconds capture_frame_interval(std::uint32_t fps) {
  return std::chrono::milliseconds(1000 / (fps > 0 ? fps : 1));
}

// The texts of one transport's capture; an empty text is not logged.
struct CaptureTexts {
  std::string_view log_target;
  // The error when the capture has no display (": " and the capture's own error follow).
  std::string_view no_displays;
  // Debug, after opening: the number of displays and their text form.
  std::string_view enumerated = {};
  // Warnings when the display asked for at the start cannot be selected, or is not there.
  std::string_view select_failed_at_start = {};
  std::string_view select_not_found_at_start = {};
  // Info, when the stop flag ends the loop.
  std::string_view cancelled = {};
  // Debug and warning of a switch that is retried: a failed attempt, and giving up.
  std::string_view switch_retry = {};
  std::string_view switch_gave_up = {};
  // Warning of a switch tried once that failed.
  std::string_view switch_failed = {};
  // Whether the switch's log events carry the session id.
  bool session_id_on_switch = false;
};

// What opening the capture asks for.
struct CaptureOpening {
  std::string session_id;
  LinuxCaptureBackend backend = LinuxCaptureBackend::Auto;
  platform::CaptureOptions options{};
  // The display the operator asked for; none: the one the capture shows.
  std::optional<std::uint32_t> requested_display;
};

struct OpenedCapture {
  platform::ScreenCapture capture;
  // The display list as the capture was opened, in the backend's order.
  std::vector<DisplayInfo> displays;
  // The display the session captures: the requested one when it was selected, else the one the
  // capture shows (the first entry when it names none).
  DisplayInfo display;
};

// Opens the capture and selects the requested display (once; a failure or an unknown id is
// logged and the capture stays where it is). Blocks the calling thread. Fails with
// `texts.no_displays` when the capture has no display.
Result<OpenedCapture> open_session_capture(const CaptureTexts& texts, CaptureOpening opening);

// How a message of the capture thread fared.
enum class CaptureSend {
  Queued,
  Closed,    // the queue refused it: the forwarder has gone
  TimedOut,  // the queue stayed full for the whole send limit: the message was dropped
};

// What the capture thread reports through: the session's meter and its outgoing queue, waited on
// with the runtime handle for at most the send limit. Used from the capture thread only.
class CaptureReporter {
 public:
  CaptureReporter(boost::asio::any_io_executor handle, AgentSender sender, std::string device_id,
                  std::string session_id, std::shared_ptr<PerfMeter> meter,
                  std::chrono::steady_clock::duration send_limit = kSessionSendLimit);

  const boost::asio::any_io_executor& handle() const { return handle_; }
  const std::string& device_id() const { return device_id_; }
  const std::string& session_id() const { return session_id_; }
  PerfMeter& meter() { return *meter_; }

  // Queues a message, waiting for room at most the send limit. A message the queue had no room
  // for in that time is dropped, and the first drop of a run of them (until one is queued again)
  // is logged. The thread's messages keep their order.
  CaptureSend send(AgentMessage message);
  // Sets the queue gauge to 0 and queues the report the meter yields, if any; a refused report is
  // dropped.
  void report();

 private:
  boost::asio::any_io_executor handle_;
  AgentSender sender_;
  std::string device_id_;
  std::string session_id_;
  std::shared_ptr<PerfMeter> meter_;
  std::chrono::steady_clock::duration send_limit_;
  bool dropping_ = false;
};

// The session events the capture loop raises.
enum class CaptureEvent { DarkFrames, FramesRecovered, SwitchFailed };

// What a transport does inside the capture loop. Every hook runs on the capture thread.
class CaptureSink {
 public:
  virtual ~CaptureSink() = default;
  // Before the first tick; false ends the thread at once.
  virtual bool open() { return true; }
  // The top of every tick, after the stop check.
  virtual void begin_tick() {}
  // The capture was moved to display `id`.
  virtual void display_switched(std::uint32_t /*id*/) {}
  // Places taken in the sink's hand-over queue; none when the sink hands frames over without one.
  virtual std::optional<std::size_t> queued() const { return std::nullopt; }
  // After the room check, before the grab.
  virtual void before_grab() {}
  // No frame came within the capture's wait (the loop then reports).
  virtual void no_frame() {}
  // A frame was taken and counted.
  virtual void captured(const platform::CapturedFrame& /*frame*/) {}
  // A session event, before the frame that raised it; false ends the thread.
  virtual bool event(CaptureEvent kind, const SessionNotice& notice) = 0;
  // The frame, after the watchdog: true to go on, false to end with success, or an error.
  virtual Result<bool> consume(platform::CapturedFrame& frame) = 0;
  // The length of a tick, read after each tick.
  virtual std::chrono::milliseconds interval() const = 0;
};

struct CaptureLoopSettings {
  const CaptureTexts* texts = nullptr;
  // The retry rule of a display switch; none: a switch is tried once.
  std::optional<DisplaySwitch::Timings> switch_retry = DisplaySwitch::Timings{};
  // Whether dark frames raise session events.
  bool watch_black_frames = true;
  // Room of the sink's hand-over queue.
  std::size_t queue_capacity = 2;
};

// The capture loop, on the calling thread (which may block and must not be a runtime worker):
// ticks until the stop flag is seen (success), a hook ends it, or `consume` fails. Each tick:
// the stop check, `begin_tick`, the display selection, the room check (full: one dropped frame,
// no grab), `before_grab`, the newest frame (none: a report), the watchdog, `consume`, and the
// rest of the tick's interval asleep.
Status run_capture_loop(CaptureReporter& reporter, platform::ScreenCapture& capture,
                        WatchReceiver<std::uint32_t>& display_selection, const std::atomic<bool>& stop,
                        CaptureSink& sink, const CaptureLoopSettings& settings);

// How a capture thread ended.
struct CaptureThreadEnd {
  // What the body returned, when it returned.
  std::optional<Status> result;
  // The text of the fault that ended it, when it threw.
  std::optional<std::string> fault;
  // Neither: the thread never ran (its pool stopped first).
  bool never_ran() const { return !result && !fault; }
  // The body's result; a fault or a thread that never ran as an error under `fault_context`.
  Status status(std::string_view fault_context) &&;
};

// A capture thread on the blocking pool, started now and waited for later. Everything the body
// owns is released before the end is reported.
class CaptureThread {
 public:
  template <typename Body>
  static CaptureThread start(boost::asio::thread_pool& pool, Body body) {
    auto [done_tx, done_rx] = make_oneshot<CaptureThreadEnd>();
    post_blocking(pool, [body = std::move(body), done = std::move(done_tx)]() mutable {
      CaptureThreadEnd end;
      try {
        Body owned = std::move(body);
        end.result = owned();
      } catch (...) {
        end.fault = panic_payload_text(std::current_exception());
      }
      done.send(std::move(end));
    });
    return CaptureThread(std::move(done_rx));
  }

  // The thread's end; call once.
  Task<CaptureThreadEnd> join();
  // The thread's end, waited for at most `limit` whether or not the waiting task is cancelled;
  // none when the thread still runs then. Call once, instead of `join`.
  Task<std::optional<CaptureThreadEnd>> join_within(std::chrono::steady_clock::duration limit);

 private:
  explicit CaptureThread(OneshotReceiver<CaptureThreadEnd> done) : done_(std::move(done)) {}
  Task<std::optional<CaptureThreadEnd>> wait_until(std::chrono::steady_clock::time_point deadline);
  OneshotReceiver<CaptureThreadEnd> done_;
};

}  // namespace vimo
