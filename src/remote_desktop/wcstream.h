// The encoded chunk stream: one display captured and encoded, every encoder packet sent as one
// "remote_desktop_video_chunk" message on the ordinary message path, with encoder reopening on a
// size change or display switch, black-screen events and performance reports.
//
// Two halves: `webcodecs_session_task` (a task) opens the capture, announces the displays, starts
// the encode thread on the blocking pool and turns the thread's events into messages; the encode
// thread paces, captures, encodes and offers each packet to an event queue of 2 without waiting,
// so a slow link turns into skipped frames, never into growing buffers.
//
//   WebCodecsSessionInputs in{.device_id = ..., .session_id = ..., .sender = sender,
//                             .display_selection = display_rx, .stop = stop, .codec = codec};
//   Status done = co_await webcodecs_session_task(pool, std::move(in));
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <boost/asio/thread_pool.hpp>

#include "shared/json/rfc3339.h"
#include "shared/records/remote_desktop.h"
#include "src/base/error.h"
#include "src/base/runtime.h"
#include "src/base/watch.h"
#include "src/encode/ffmpeg.h"
#include "src/net/agent_sender.h"
#include "src/platform/macos/capture.h"
#include "src/remote_desktop/perf_meter.h"
#include "src/remote_desktop/session_commands.h"
#include "src/remote_desktop/session_state.h"

namespace vimo {

inline constexpr std::uint32_t kWebCodecsMaxFps = 60;
inline constexpr std::size_t kWebCodecsEventCapacity = 2;

// The frame rate used for an asked one: 0 is raised to 1, above 60 lowered to 60.
std::uint32_t webcodecs_frame_rate(std::uint32_t target_fps);
// One tick: 1000 ms divided by the frame rate, in whole milliseconds (1000, 33, 16 ms at 1, 30, 60).
std::chrono::milliseconds webcodecs_frame_interval(std::uint32_t frame_rate);

// "WebCodecs encoder opened: capture {}x{} → encode {}x{} @ {} fps".
std::string webcodecs_opened_text(std::uint32_t capture_w, std::uint32_t capture_h, std::uint32_t encode_w,
                                  std::uint32_t encode_h, std::uint32_t fps);
// "WebCodecs encoder reopened after capture resize: {}x{} → {}x{}".
std::string webcodecs_resized_text(std::uint32_t capture_w, std::uint32_t capture_h, std::uint32_t encode_w,
                                   std::uint32_t encode_h);

// One element of the queue between the encode thread and the session task.
struct WebCodecsChunk {
  std::vector<std::uint8_t> data;
  std::uint32_t width = 0;  // the encode size of the encoder that made the packet
  std::uint32_t height = 0;
  bool is_keyframe = false;
  json::UtcTime captured_at;
};
struct WebCodecsBlackFrames {
  bool recovered = false;
};
struct WebCodecsDiagnostic {
  std::string code;
  std::string severity;
  std::string message;
};
using WebCodecsEvent = std::variant<WebCodecsChunk, WebCodecsBlackFrames, WebCodecsDiagnostic>;

// The waits of a session, with their defaults; tests shorten them.
struct WebCodecsTimings {
  DisplaySwitch::Timings display_switch{};
  std::chrono::steady_clock::duration report_interval = PerfMeter::kReportInterval;
  // In place of the tick the frame rate gives, when set.
  std::optional<std::chrono::milliseconds> frame_interval;
  // The longest the encode thread waits for room on a queue (then what it would queue is dropped).
  std::chrono::steady_clock::duration send_limit = kSessionSendLimit;
  // The longest the session waits at its end for the encode thread: one bounded wait of the
  // thread's and the tick after it, with room to spare.
  std::chrono::steady_clock::duration join_limit = 2 * kSessionSendLimit;
};

struct WebCodecsSessionInputs {
  std::string device_id;
  std::string session_id;
  std::optional<std::uint32_t> display_id;
  AgentSender sender;
  // From make_watch; only values published after it was handed over count.
  WatchReceiver<std::uint32_t> display_selection;
  std::shared_ptr<std::atomic<bool>> stop = std::make_shared<std::atomic<bool>>(false);
  std::uint32_t target_width = 0;
  std::uint32_t target_height = 0;
  std::uint32_t target_fps = 0;
  VideoCodec codec = VideoCodec::H264Software;
  LinuxCaptureBackend capture_backend = LinuxCaptureBackend::Auto;
  platform::CaptureOptions capture{};
  // The encoder names tried for the codec kind; empty: the kind's usual candidates.
  std::vector<std::string_view> encoder_candidates;
  WebCodecsTimings timings{};
};

// The whole session. Success when the stop flag was set, the encode thread ended without a
// failure, or the outgoing queue refused a chunk. Errors: "no displays available for WebCodecs
// remote desktop" (with the capture's error text), "WebCodecs encode thread failed" over the
// thread's failure, "WebCodecs encode thread panicked" over the fault that ended it.
Task<Status> webcodecs_session_task(boost::asio::thread_pool& pool, WebCodecsSessionInputs inputs);

}  // namespace vimo
