#include "src/remote_desktop/wcstream.h"

#include <algorithm>
#include <exception>
#include <mutex>
#include <thread>
#include <utility>

#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "shared/messages/text_forms.h"
#include "src/base/base64.h"
#include "src/base/block_on.h"
#include "src/base/oneshot.h"
#include "src/logging/logging.h"
#include "src/remote_desktop/black_frame.h"
#include "src/remote_desktop/codec.h"

namespace vimo {

namespace {

constexpr std::string_view kLogTarget = "vimo_agent::wcstream";

using SteadyClock = std::chrono::steady_clock;

// The text of the failure that ended the encode thread, stored by the thread and taken by the task
// once the thread has ended.
class EncodeFailure {
 public:
  void store(std::string text) {
    std::lock_guard lock(mutex_);
    text_ = std::move(text);
  }
  std::optional<std::string> take() {
    std::lock_guard lock(mutex_);
    return std::exchange(text_, std::nullopt);
  }

 private:
  std::mutex mutex_;
  std::optional<std::string> text_;
};

const DisplayInfo* find_display(const std::vector<DisplayInfo>& list, std::uint32_t id) {
  for (const auto& d : list) {
    if (d.id == id) return &d;
  }
  return nullptr;
}

// The entry of the display the capture shows, else the first one.
DisplayInfo shown_display(const platform::ScreenCapture& capture) {
  if (const auto current = capture.current_display()) {
    if (const auto* d = find_display(capture.displays(), *current)) return *d;
  }
  return capture.displays().front();
}

struct EncodeThreadInputs {
  std::string session_id;
  std::string device_id;
  platform::ScreenCapture capture;
  QueueSender<WebCodecsEvent> events;
  // Events queued and not yet taken by the task (the thread adds, the task takes away).
  std::shared_ptr<std::atomic<int>> waiting;
  std::shared_ptr<EncodeFailure> encode_failure;
  std::shared_ptr<std::atomic<bool>> stop;
  WatchReceiver<std::uint32_t> display_selection;
  std::shared_ptr<PerfMeter> meter;
  AgentSender sender;
  std::uint32_t capture_width = 0;
  std::uint32_t capture_height = 0;
  EncodeSize encode;
  std::uint32_t fps = 1;
  std::uint32_t target_width = 0;
  std::uint32_t target_height = 0;
  VideoCodec codec = VideoCodec::H264Software;
  std::vector<std::string_view> candidates;
  WebCodecsTimings timings;
};

class EncodeThread {
 public:
  EncodeThread(const boost::asio::any_io_executor& handle, EncodeThreadInputs& in)
      : handle_(handle),
        in_(in),
        switch_(in.timings.display_switch),
        interval_(in.timings.frame_interval.value_or(webcodecs_frame_interval(in.fps))),
        capture_w_(in.capture_width),
        capture_h_(in.capture_height) {}

  void run() {
    const encode::EncoderConfig first = config_for(in_.encode, in_.capture_width, in_.capture_height);
    VIMO_DEBUG(kLogTarget, "opening WebCodecs encoder", log::dbg("session_id", in_.session_id),
               log::disp("initial_cfg", text::text_form(first)));
    auto opened = open(first);
    if (!opened.ok()) {
      std::string text = opened.error().chain_text();
      VIMO_ERROR(kLogTarget, "opening WebCodecs encoder failed", log::dbg("session_id", in_.session_id),
                 log::disp("error", text));
      in_.encode_failure->store(std::move(text));
      return;
    }
    encoder_.emplace(std::move(opened).value());
    VIMO_INFO(kLogTarget, "WebCodecs encoder opened", log::dbg("session_id", in_.session_id),
              log::dbg("capture_w", capture_w_), log::dbg("capture_h", capture_h_));
    if (!send_event(WebCodecsDiagnostic{
            "wc_encoder_opened", "info",
            webcodecs_opened_text(capture_w_, capture_h_, in_.encode.width, in_.encode.height, in_.fps)})) {
      return;
    }
    for (;;) {
      if (in_.stop->load(std::memory_order_acquire)) return;
      const auto start = SteadyClock::now();
      if (!tick()) return;
      const auto until = start + interval_;
      if (SteadyClock::now() < until) std::this_thread::sleep_until(until);
    }
  }

 private:
  encode::EncoderConfig config_for(EncodeSize size, std::uint32_t capture_w, std::uint32_t capture_h) const {
    return encode::EncoderConfig{.codec = in_.codec,
                                 .width = size.width,
                                 .height = size.height,
                                 .capture_width = capture_w,
                                 .capture_height = capture_h,
                                 .fps = in_.fps,
                                 .bitrate_kbps = default_bitrate_kbps(in_.codec, size.width, size.height)};
  }

  Result<encode::VideoEncoder> open(const encode::EncoderConfig& config) const {
    if (in_.candidates.empty()) return encode::open_encoder_for_codec(config);
    return encode::open_encoder_for_codec(config, in_.candidates);
  }

  // Queues an event, waiting for room; false when the queue is closed.
  bool send_event(WebCodecsEvent event) {
    Task<SendResult<WebCodecsEvent>> sending = in_.events.send(std::move(event));
    if (!block_on(handle_, std::move(sending)).ok()) return false;
    in_.waiting->fetch_add(1);
    return true;
  }

  // Sets the gauge to 0 and queues the report the meter yields; a refused one is dropped.
  void report() {
    in_.meter->set_queue_depth(0);
    if (auto snapshot = update_perf_meter(*in_.meter)) {
      AgentMessage message = agent::RemoteDesktopPerformance{in_.device_id, in_.session_id, *snapshot, Envelope::now()};
      Task<SendResult<AgentMessage>> sending = in_.sender.send(std::move(message));
      (void)block_on(handle_, std::move(sending));
    }
  }

  // One tick after the stop check; false when the thread ends.
  bool tick() {
    if (!follow_display_selection()) return false;

    const int waiting = std::clamp(in_.waiting->load(), 0, static_cast<int>(kWebCodecsEventCapacity));
    in_.meter->set_queue_depth(static_cast<std::uint32_t>(waiting));
    if (waiting >= static_cast<int>(kWebCodecsEventCapacity)) {
      in_.meter->count_dropped();
      return true;
    }

    auto frame = next_frame_blocking(handle_, in_.capture);
    if (!frame) {
      VIMO_TRACE(kLogTarget, "no frame available from capture backend", log::dbg("session_id", in_.session_id));
      report();
      return true;
    }
    in_.meter->count_captured();
    VIMO_TRACE(kLogTarget, "captured frame", log::dbg("session_id", in_.session_id), log::dbg("width", frame->width),
               log::dbg("height", frame->height));

    const auto verdict = check_black_frame(watchdog_, *frame);
    if (verdict != BlackFrameVerdict::Nothing) {
      if (!send_event(WebCodecsBlackFrames{verdict == BlackFrameVerdict::Recovered})) {
        VIMO_DEBUG(kLogTarget, "event channel receiver dropped, ending encode thread",
                   log::dbg("session_id", in_.session_id));
        return false;
      }
    }

    if (frame->width != capture_w_ || frame->height != capture_h_) {
      if (!reopen_for_size(frame->width, frame->height)) return true;
    }

    auto packets = encode::submit_encoder_frame(*encoder_, frame->rgba);
    if (!packets.ok()) {
      VIMO_WARN(kLogTarget, "WebCodecs encode failed", log::dbg("session_id", in_.session_id),
                log::disp("error", packets.error().chain_text()));
      in_.meter->count_dropped();
      report();
      return true;
    }
    VIMO_TRACE(kLogTarget, "encoded frame", log::dbg("session_id", in_.session_id),
               log::dbg("packet_count", packets.value().size()));
    in_.meter->count_encoded();
    const json::UtcTime captured_at = json::UtcTime::from_sys(frame->captured_at);
    for (auto& packet : packets.value()) {
      VIMO_TRACE(kLogTarget, "encoder produced packet", log::dbg("session_id", in_.session_id),
                 log::dbg("is_keyframe", packet.is_keyframe), log::dbg("is_config", packet.is_config),
                 log::dbg("bytes", packet.data.size()));
      WebCodecsEvent chunk =
          WebCodecsChunk{std::move(packet.data), packet.width, packet.height, packet.is_keyframe, captured_at};
      if (in_.events.try_send(std::move(chunk)).ok()) {
        in_.waiting->fetch_add(1);
        continue;
      }
      if (!in_.events.is_open()) return false;
      in_.meter->count_dropped();  // full: the rest of this frame goes too
      break;
    }
    return true;
  }

  // A frame of another size: a new encoder for it; false when that fails (the frame is skipped).
  bool reopen_for_size(std::uint32_t width, std::uint32_t height) {
    VIMO_WARN(kLogTarget, "capture dimensions changed; reopening WebCodecs encoder",
              log::dbg("session_id", in_.session_id), log::dbg("old_w", capture_w_), log::dbg("old_h", capture_h_),
              log::dbg("new_w", width), log::dbg("new_h", height));
    const EncodeSize size = encode_size(width, height, in_.target_width, in_.target_height);
    auto opened = open(config_for(size, width, height));
    if (!opened.ok()) {
      VIMO_WARN(kLogTarget, "failed to reopen WebCodecs encoder after capture resize; skipping frame",
                log::dbg("session_id", in_.session_id), log::disp("error", opened.error().chain_text()));
      in_.meter->count_dropped();
      report();
      return false;
    }
    encoder_.emplace(std::move(opened).value());
    capture_w_ = width;
    capture_h_ = height;
    // A closed queue is found by the next send or offer.
    (void)send_event(WebCodecsDiagnostic{"wc_encoder_resized", "info",
                                         webcodecs_resized_text(width, height, size.width, size.height)});
    return true;
  }

  // False when the thread ends (the queue closed while giving up a switch).
  bool follow_display_selection() {
    if (in_.display_selection.has_changed()) {
      switch_.select(in_.display_selection.borrow_and_update(), SteadyClock::now());
    }
    const auto due = switch_.due(SteadyClock::now());
    if (!due) return true;
    auto switched = in_.capture.select_capture_display(*due);
    if (switched.ok()) {
      switch_.ended();
      if (switched.value()) reopen_for_display(*due);
      return true;
    }
    const AgentError& failure = switched.error();
    if (switch_.failed(SteadyClock::now()) == DisplaySwitch::AfterFailure::Retry) {
      VIMO_DEBUG(kLogTarget, "failed to switch capture display; will retry", log::disp("error", failure.plain_text()),
                 log::dbg("display_id", *due));
      return true;
    }
    VIMO_WARN(kLogTarget, "giving up on display switch after retry window elapsed",
              log::disp("error", failure.plain_text()), log::dbg("display_id", *due));
    const SessionNotice notice = display_switch_failed_notice(failure);
    return send_event(WebCodecsDiagnostic{std::string(notice.code), std::string(notice.severity), notice.message});
  }

  void reopen_for_display(std::uint32_t id) {
    const auto* entry = find_display(in_.capture.displays(), id);
    if (entry == nullptr) return;
    const EncodeSize size = encode_size(entry->width, entry->height, in_.target_width, in_.target_height);
    VIMO_INFO(kLogTarget, "reopening WebCodecs encoder for display switch", log::dbg("session_id", in_.session_id),
              log::dbg("display_id", id), log::dbg("old_capture_w", capture_w_), log::dbg("old_capture_h", capture_h_),
              log::dbg("new_capture_w", entry->width), log::dbg("new_capture_h", entry->height),
              log::dbg("new_encode_w", size.width), log::dbg("new_encode_h", size.height));
    auto opened = open(config_for(size, entry->width, entry->height));
    if (!opened.ok()) {
      VIMO_ERROR(kLogTarget, "reopening WebCodecs encoder after display switch",
                 log::disp("error", opened.error().plain_text()));
      return;
    }
    encoder_.emplace(std::move(opened).value());
    capture_w_ = entry->width;
    capture_h_ = entry->height;
    VIMO_INFO(kLogTarget, "switched WebCodecs capture to new display", log::dbg("display_id", id),
              log::dbg("width", size.width), log::dbg("height", size.height));
  }

  boost::asio::any_io_executor handle_;
  EncodeThreadInputs& in_;
  DisplaySwitch switch_;
  std::chrono::milliseconds interval_;
  std::uint32_t capture_w_;
  std::uint32_t capture_h_;
  std::optional<encode::VideoEncoder> encoder_;
  BlackFrameWatchdog watchdog_;
};

// What the thread's end leaves: none when it returned, the fault's text when it threw.
using ThreadEnd = std::optional<std::string>;

void run_encode_thread(const boost::asio::any_io_executor& handle, EncodeThreadInputs inputs) {
  EncodeThread thread(handle, inputs);
  thread.run();
}

}  // namespace

std::uint32_t webcodecs_frame_rate(std::uint32_t target_fps) {
  return std::clamp<std::uint32_t>(target_fps, 1, kWebCodecsMaxFps);
}

std::chrono::milliseconds webcodecs_frame_interval(std::uint32_t frame_rate) {
  return std::chrono::milliseconds(1000 / std::max<std::uint32_t>(frame_rate, 1));
}

std::string webcodecs_opened_text(std::uint32_t capture_w, std::uint32_t capture_h, std::uint32_t encode_w,
                                  std::uint32_t encode_h, std::uint32_t fps) {
  return fmt::format("WebCodecs encoder opened: capture {}x{} \u2192 encode {}x{} @ {} fps", capture_w, capture_h,
                     encode_w, encode_h, fps);
}

std::string webcodecs_resized_text(std::uint32_t capture_w, std::uint32_t capture_h, std::uint32_t encode_w,
                                   std::uint32_t encode_h) {
  return fmt::format("WebCodecs encoder reopened after capture resize: {}x{} \u2192 {}x{}", capture_w, capture_h,
                     encode_w, encode_h);
}

Task<Status> webcodecs_session_task(boost::asio::thread_pool& pool, WebCodecsSessionInputs in) {
  const boost::asio::any_io_executor handle = co_await boost::asio::this_coro::executor;
  const std::uint32_t fps = webcodecs_frame_rate(in.target_fps);

  VIMO_DEBUG(kLogTarget, "opening capture backend for WebCodecs session", log::dbg("session_id", in.session_id));
  auto open = [&in]() { return platform::open_screen_capture(in.capture_backend, in.capture); };
  platform::ScreenCapture capture = co_await spawn_blocking(pool, open);
  const std::vector<DisplayInfo> displays = capture.displays();
  VIMO_DEBUG(kLogTarget, "enumerated displays", log::dbg("session_id", in.session_id),
             log::dbg("display_count", displays.size()), log::disp("displays", text::text_form(displays)));
  if (displays.empty()) {
    std::string text = "no displays available for WebCodecs remote desktop";
    if (capture.error()) text += ": " + *capture.error();
    co_return error_from_message(std::move(text));
  }

  DisplayInfo display = shown_display(capture);
  if (in.display_id && *in.display_id != display.id) {
    const std::uint32_t requested = *in.display_id;
    auto select = [&capture, requested]() { return capture.select_capture_display(requested); };
    Result<bool> switched = co_await spawn_blocking(pool, select);
    if (!switched.ok()) {
      VIMO_WARN(kLogTarget, "failed to select requested display at WebCodecs session start; using default",
                log::dbg("session_id", in.session_id), log::dbg("requested_display_id", requested),
                log::disp("error", switched.error().plain_text()));
    } else if (!switched.value()) {
      VIMO_WARN(kLogTarget, "requested display not found at WebCodecs session start; using default",
                log::dbg("session_id", in.session_id), log::dbg("requested_display_id", requested));
    } else if (const auto* entry = find_display(capture.displays(), requested)) {
      display = *entry;
    }
  }

  const EncodeSize size = encode_size(display.width, display.height, in.target_width, in.target_height);
  VIMO_INFO(kLogTarget, "starting WebCodecs encode loop", log::dbg("session_id", in.session_id),
            log::disp("codec", text::text_form(in.codec)), log::dbg("target_width", in.target_width),
            log::dbg("target_height", in.target_height), log::dbg("capture_width", display.width),
            log::dbg("capture_height", display.height), log::dbg("encode_width", size.width),
            log::dbg("encode_height", size.height), log::dbg("fps", fps));
  {
    AgentMessage announce = agent::RemoteDesktopDisplays{in.device_id, in.session_id, displays, Envelope::now()};
    auto sent = co_await in.sender.send(std::move(announce));
    (void)sent;
  }

  auto [events_tx, events_rx] = make_queue<WebCodecsEvent>(kWebCodecsEventCapacity);
  auto encode_failure = std::make_shared<EncodeFailure>();
  auto waiting = std::make_shared<std::atomic<int>>(0);
  auto meter = PerfMeter::create(in.timings.report_interval);
  auto [done_tx, done_rx] = make_oneshot<ThreadEnd>();
  {
    EncodeThreadInputs thread_in{in.session_id,
                                 in.device_id,
                                 std::move(capture),
                                 std::move(events_tx),
                                 waiting,
                                 encode_failure,
                                 in.stop,
                                 in.display_selection,
                                 meter,
                                 in.sender,
                                 display.width,
                                 display.height,
                                 size,
                                 fps,
                                 in.target_width,
                                 in.target_height,
                                 in.codec,
                                 in.encoder_candidates,
                                 in.timings};
    boost::asio::post(pool, [handle, thread_in = std::move(thread_in), done = std::move(done_tx)]() mutable {
      ThreadEnd end;
      try {
        run_encode_thread(handle, std::move(thread_in));
      } catch (const std::exception& e) {
        end = std::string(e.what());
      } catch (...) {
        end = std::string("non-string panic payload");
      }
      done.send(std::move(end));
    });
  }

  std::uint64_t sent_chunks = 0;
  for (;;) {
    if (in.stop->load(std::memory_order_acquire)) {
      VIMO_INFO(kLogTarget, "WebCodecs session cancel requested; ending forward loop",
                log::dbg("session_id", in.session_id));
      break;
    }
    std::optional<WebCodecsEvent> event = co_await events_rx.receive();
    if (!event) break;
    waiting->fetch_sub(1);
    if (auto* diag = std::get_if<WebCodecsDiagnostic>(&*event)) {
      AgentMessage message = agent::RemoteDesktopDiagnostic{in.device_id,   in.session_id, diag->code,
                                                            diag->severity, diag->message, Envelope::now()};
      auto sent = co_await in.sender.send(std::move(message));
      (void)sent;
      continue;
    }
    if (auto* black = std::get_if<WebCodecsBlackFrames>(&*event)) {
      const SessionNotice notice = black->recovered ? capture_frames_recovered_notice() : capture_dark_frames_notice();
      AgentMessage message = diagnostic_report(in.device_id, in.session_id, notice);
      auto sent = co_await in.sender.send(std::move(message));
      (void)sent;
      continue;
    }
    auto& chunk = std::get<WebCodecsChunk>(*event);
    AgentMessage message = agent::RemoteDesktopVideoChunk{in.device_id,
                                                          in.session_id,
                                                          chunk.width,
                                                          chunk.height,
                                                          in.codec,
                                                          chunk.is_keyframe,
                                                          base64_encode(chunk.data),
                                                          chunk.captured_at,
                                                          Envelope::now()};
    auto sent = co_await in.sender.send(std::move(message));
    if (!sent.ok()) {
      meter->count_dropped();
      if (auto snapshot = update_perf_meter(*meter)) {
        AgentMessage report = agent::RemoteDesktopPerformance{in.device_id, in.session_id, *snapshot, Envelope::now()};
        auto reported = co_await in.sender.send(std::move(report));
        (void)reported;
      }
      VIMO_INFO(kLogTarget, "WebSocket sender dropped; ending WebCodecs session", log::dbg("session_id", in.session_id),
                log::dbg("sent_chunks", sent_chunks));
      break;
    }
    ++sent_chunks;
    meter->set_queue_depth(static_cast<std::uint32_t>(events_rx.size()));
    meter->count_sent();
    if (auto snapshot = update_perf_meter(*meter)) {
      AgentMessage report = agent::RemoteDesktopPerformance{in.device_id, in.session_id, *snapshot, Envelope::now()};
      auto reported = co_await in.sender.send(std::move(report));
      (void)reported;
    }
    if (sent_chunks == 1)
      VIMO_INFO(kLogTarget, "sent first WebCodecs video chunk", log::dbg("session_id", in.session_id));
  }

  events_rx.reset();
  in.stop->store(true, std::memory_order_release);
  std::optional<ThreadEnd> end = co_await done_rx.async_receive(boost::asio::use_awaitable);
  if (!end) {
    VIMO_DEBUG(kLogTarget, "WebCodecs encode thread join error (likely cancelled)",
               log::dbg("session_id", in.session_id), log::disp("join_err", "the encode thread never ran"));
  } else if (*end) {
    VIMO_ERROR(kLogTarget, "WebCodecs encode thread panicked", log::dbg("session_id", in.session_id),
               log::disp("message", **end));
    co_return error_from_message(**end).context("WebCodecs encode thread panicked");
  }
  if (auto failure = encode_failure->take()) {
    co_return error_from_message(std::move(*failure)).context("WebCodecs encode thread failed");
  }
  VIMO_INFO(kLogTarget, "WebCodecs encode loop ended", log::dbg("session_id", in.session_id),
            log::dbg("sent_chunks", sent_chunks));
  co_return Status{};
}

}  // namespace vimo
