#include "src/remote_desktop/wcstream.h"

#include <algorithm>
#include <utility>

#include <boost/asio/this_coro.hpp>
#include <fmt/format.h>

#include "shared/messages/text_forms.h"
#include "src/base/base64.h"
#include "src/base/block_on.h"
#include "src/logging/logging.h"
#include "src/remote_desktop/capture_consumer.h"
#include "src/remote_desktop/capture_session.h"
#include "src/remote_desktop/codec.h"

namespace vimo {

namespace {

constexpr std::string_view kLogTarget = "vimo_agent::wcstream";

using SteadyClock = std::chrono::steady_clock;

constexpr CaptureTexts kWebCodecsTexts{
    .log_target = kLogTarget,
    .no_displays = "no displays available for WebCodecs remote desktop",
    .enumerated = "enumerated displays",
    .select_failed_at_start = "failed to select requested display at WebCodecs session start; using default",
    .select_not_found_at_start = "requested display not found at WebCodecs session start; using default",
    .switch_retry = "failed to switch capture display; will retry",
    .switch_gave_up = "giving up on display switch after retry window elapsed",
};

const DisplayInfo* find_display(const std::vector<DisplayInfo>& list, std::uint32_t id) {
  for (const auto& d : list) {
    if (d.id == id) return &d;
  }
  return nullptr;
}

// What the encode thread owns: the session's inputs and what the session task opened for it.
struct EncodeThreadInputs {
  WebCodecsSessionInputs session;
  platform::ScreenCapture capture;
  QueueSender<WebCodecsEvent> events;
  // Events queued and not yet taken by the task (the thread adds, the task takes away).
  std::shared_ptr<std::atomic<int>> waiting;
  std::shared_ptr<PerfMeter> meter;
  DisplayInfo display;  // the one captured first
  EncodeSize encode;    // of the first encoder
  std::uint32_t fps = 1;
};

// The chunk stream's part of the capture loop: the encoder, reopened for a new display or a new
// frame size, and each packet offered to the event queue without waiting.
class EncodeSink final : public CaptureSink {
 public:
  EncodeSink(CaptureReporter& reporter, EncodeThreadInputs& in)
      : reporter_(reporter),
        in_(in),
        interval_(in.session.timings.frame_interval.value_or(webcodecs_frame_interval(in.fps))),
        capture_w_(in.display.width),
        capture_h_(in.display.height) {}

  // The failure that ended the thread, if any.
  std::optional<std::string> take_failure() { return std::exchange(failure_, std::nullopt); }

  bool open() override {
    const encode::EncoderConfig first = config_for(in_.encode, in_.display.width, in_.display.height);
    VIMO_DEBUG(kLogTarget, "opening WebCodecs encoder", log::dbg("session_id", in_.session.session_id),
               log::disp("initial_cfg", text::text_form(first)));
    auto opened = open_encoder(first);
    if (!opened.ok()) {
      std::string text = opened.error().chain_text();
      VIMO_ERROR(kLogTarget, "opening WebCodecs encoder failed", log::dbg("session_id", in_.session.session_id),
                 log::disp("error", text));
      failure_ = std::move(text);
      return false;
    }
    encoder_.emplace(std::move(opened).value());
    VIMO_INFO(kLogTarget, "WebCodecs encoder opened", log::dbg("session_id", in_.session.session_id),
              log::dbg("capture_w", capture_w_), log::dbg("capture_h", capture_h_));
    return send_event(WebCodecsDiagnostic{
        "wc_encoder_opened", "info",
        webcodecs_opened_text(capture_w_, capture_h_, in_.encode.width, in_.encode.height, in_.fps)});
  }

  void display_switched(std::uint32_t id) override {
    const auto* entry = find_display(in_.capture.displays(), id);
    if (entry == nullptr) return;
    const EncodeSize size =
        encode_size(entry->width, entry->height, in_.session.target_width, in_.session.target_height);
    VIMO_INFO(kLogTarget, "reopening WebCodecs encoder for display switch",
              log::dbg("session_id", in_.session.session_id), log::dbg("display_id", id),
              log::dbg("old_capture_w", capture_w_), log::dbg("old_capture_h", capture_h_),
              log::dbg("new_capture_w", entry->width), log::dbg("new_capture_h", entry->height),
              log::dbg("new_encode_w", size.width), log::dbg("new_encode_h", size.height));
    auto opened = open_encoder(config_for(size, entry->width, entry->height));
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

  std::optional<std::size_t> queued() const override {
    return static_cast<std::size_t>(std::max(in_.waiting->load(), 0));
  }

  void no_frame() override {
    VIMO_TRACE(kLogTarget, "no frame available from capture backend", log::dbg("session_id", in_.session.session_id));
  }

  void captured(const platform::CapturedFrame& frame) override {
    VIMO_TRACE(kLogTarget, "captured frame", log::dbg("session_id", in_.session.session_id),
               log::dbg("width", frame.width), log::dbg("height", frame.height));
  }

  bool event(CaptureEvent kind, const SessionNotice& notice) override {
    if (kind == CaptureEvent::SwitchFailed) {
      return send_event(WebCodecsDiagnostic{std::string(notice.code), std::string(notice.severity), notice.message});
    }
    if (send_event(WebCodecsBlackFrames{kind == CaptureEvent::FramesRecovered})) return true;
    VIMO_DEBUG(kLogTarget, "event channel receiver dropped, ending encode thread",
               log::dbg("session_id", in_.session.session_id));
    return false;
  }

  Result<bool> consume(platform::CapturedFrame& frame) override {
    PerfMeter& meter = reporter_.meter();
    if (frame.width != capture_w_ || frame.height != capture_h_) {
      if (!reopen_for_size(frame.width, frame.height)) return true;
    }

    auto packets = encode::submit_encoder_frame(*encoder_, frame.rgba);
    if (!packets.ok()) {
      VIMO_WARN(kLogTarget, "WebCodecs encode failed", log::dbg("session_id", in_.session.session_id),
                log::disp("error", packets.error().chain_text()));
      meter.count_dropped();
      reporter_.report();
      return true;
    }
    VIMO_TRACE(kLogTarget, "encoded frame", log::dbg("session_id", in_.session.session_id),
               log::dbg("packet_count", packets.value().size()));
    meter.count_encoded();
    const json::UtcTime captured_at = json::UtcTime::from_sys(frame.captured_at);
    for (auto& packet : packets.value()) {
      VIMO_TRACE(kLogTarget, "encoder produced packet", log::dbg("session_id", in_.session.session_id),
                 log::dbg("is_keyframe", packet.is_keyframe), log::dbg("is_config", packet.is_config),
                 log::dbg("bytes", packet.data.size()));
      WebCodecsEvent chunk =
          WebCodecsChunk{std::move(packet.data), packet.width, packet.height, packet.is_keyframe, captured_at};
      if (in_.events.try_send(std::move(chunk)).ok()) {
        in_.waiting->fetch_add(1);
        continue;
      }
      if (!in_.events.is_open()) return false;
      meter.count_dropped();  // full: the rest of this frame goes too
      break;
    }
    return true;
  }

  std::chrono::milliseconds interval() const override { return interval_; }

 private:
  encode::EncoderConfig config_for(EncodeSize size, std::uint32_t capture_w, std::uint32_t capture_h) const {
    return encode::EncoderConfig{.codec = in_.session.codec,
                                 .width = size.width,
                                 .height = size.height,
                                 .capture_width = capture_w,
                                 .capture_height = capture_h,
                                 .fps = in_.fps,
                                 .bitrate_kbps = default_bitrate_kbps(in_.session.codec, size.width, size.height)};
  }

  Result<encode::VideoEncoder> open_encoder(const encode::EncoderConfig& config) const {
    if (in_.session.encoder_candidates.empty()) return encode::open_encoder_for_codec(config);
    return encode::open_encoder_for_codec(config, in_.session.encoder_candidates);
  }

  // Queues an event, waiting for room at most the send limit (then it is dropped); false when the
  // queue is closed.
  bool send_event(WebCodecsEvent event) {
    auto tried = in_.events.try_send(std::move(event));
    if (!tried.ok()) {
      if (!in_.events.is_open()) return false;
      Task<SendOrTimeout<WebCodecsEvent>> sending =
          send_until(in_.events, std::move(*tried.refused), SteadyClock::now() + in_.session.timings.send_limit);
      const SendOrTimeout<WebCodecsEvent> sent = block_on(reporter_.handle(), std::move(sending));
      if (sent.ended && sent.refused) return false;
      if (!sent.ended) {
        VIMO_WARN_LIMITED(kLogTarget, "WebCodecs event queue stayed full; dropping event",
                          log::dbg("session_id", in_.session.session_id));
        return true;
      }
    }
    in_.waiting->fetch_add(1);
    return true;
  }

  // A frame of another size: a new encoder for it; false when that fails (the frame is skipped).
  bool reopen_for_size(std::uint32_t width, std::uint32_t height) {
    VIMO_WARN(kLogTarget, "capture dimensions changed; reopening WebCodecs encoder",
              log::dbg("session_id", in_.session.session_id), log::dbg("old_w", capture_w_),
              log::dbg("old_h", capture_h_), log::dbg("new_w", width), log::dbg("new_h", height));
    const EncodeSize size = encode_size(width, height, in_.session.target_width, in_.session.target_height);
    auto opened = open_encoder(config_for(size, width, height));
    if (!opened.ok()) {
      VIMO_WARN(kLogTarget, "failed to reopen WebCodecs encoder after capture resize; skipping frame",
                log::dbg("session_id", in_.session.session_id), log::disp("error", opened.error().chain_text()));
      reporter_.meter().count_dropped();
      reporter_.report();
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

  CaptureReporter& reporter_;
  EncodeThreadInputs& in_;
  std::chrono::milliseconds interval_;
  std::uint32_t capture_w_;
  std::uint32_t capture_h_;
  std::optional<encode::VideoEncoder> encoder_;
  std::optional<std::string> failure_;
};

// The encode thread: its result is the failure that ended it, if any.
Status run_encode_thread(const boost::asio::any_io_executor& handle, EncodeThreadInputs inputs) {
  CaptureReporter reporter(handle, inputs.session.sender, inputs.session.device_id, inputs.session.session_id,
                           inputs.meter, inputs.session.timings.send_limit);
  EncodeSink sink(reporter, inputs);
  const CaptureLoopSettings loop{.texts = &kWebCodecsTexts, .switch_retry = inputs.session.timings.display_switch};
  Status ended =
      run_capture_loop(reporter, inputs.capture, inputs.session.display_selection, *inputs.session.stop, sink, loop);
  if (!ended.ok()) return ended;
  if (auto failure = sink.take_failure()) return error_from_message(std::move(*failure));
  return {};
}

// The session's side: the encode thread started with what it owns, and each of its events sent
// as a message.
class ChunkConsumer final : public CaptureConsumer<WebCodecsEvent> {
 public:
  ChunkConsumer(boost::asio::any_io_executor handle, WebCodecsSessionInputs& in)
      : handle_(std::move(handle)), in_(in), fps_(webcodecs_frame_rate(in.target_fps)) {}

  void opened(const DisplayInfo& display) override {
    display_ = display;
    size_ = encode_size(display.width, display.height, in_.target_width, in_.target_height);
    VIMO_INFO(kLogTarget, "starting WebCodecs encode loop", log::dbg("session_id", in_.session_id),
              log::disp("codec", text::text_form(in_.codec)), log::dbg("target_width", in_.target_width),
              log::dbg("target_height", in_.target_height), log::dbg("capture_width", display.width),
              log::dbg("capture_height", display.height), log::dbg("encode_width", size_.width),
              log::dbg("encode_height", size_.height), log::dbg("fps", fps_));
  }

  CaptureThread start(boost::asio::thread_pool& pool, platform::ScreenCapture capture,
                      QueueSender<WebCodecsEvent> events) override {
    meter_ = PerfMeter::create(in_.timings.report_interval);
    EncodeThreadInputs thread_in{.session = in_,
                                 .capture = std::move(capture),
                                 .events = std::move(events),
                                 .waiting = waiting_,
                                 .meter = meter_,
                                 .display = display_,
                                 .encode = size_,
                                 .fps = fps_};
    return CaptureThread::start(pool, [handle = handle_, thread_in = std::move(thread_in)]() mutable {
      return run_encode_thread(handle, std::move(thread_in));
    });
  }

  Task<std::optional<WebCodecsEvent>> next(QueueReceiver<WebCodecsEvent>& events) override {
    if (in_.stop->load(std::memory_order_acquire)) {
      VIMO_INFO(kLogTarget, "WebCodecs session cancel requested; ending forward loop",
                log::dbg("session_id", in_.session_id));
      co_return std::nullopt;
    }
    Task<std::optional<WebCodecsEvent>> receiving = events.receive();
    std::optional<WebCodecsEvent> event = co_await std::move(receiving);
    if (event) waiting_->fetch_sub(1);
    co_return event;
  }

  Task<bool> take(WebCodecsEvent event, const QueueReceiver<WebCodecsEvent>& events) override {
    if (auto* diag = std::get_if<WebCodecsDiagnostic>(&event)) {
      AgentMessage message = agent::RemoteDesktopDiagnostic{in_.device_id,  in_.session_id, diag->code,
                                                            diag->severity, diag->message,  Envelope::now()};
      auto sent = co_await in_.sender.send(std::move(message));
      (void)sent;
      co_return true;
    }
    if (auto* black = std::get_if<WebCodecsBlackFrames>(&event)) {
      const SessionNotice notice = black->recovered ? capture_frames_recovered_notice() : capture_dark_frames_notice();
      AgentMessage message = diagnostic_report(in_.device_id, in_.session_id, notice);
      auto sent = co_await in_.sender.send(std::move(message));
      (void)sent;
      co_return true;
    }
    auto& chunk = std::get<WebCodecsChunk>(event);
    AgentMessage message = agent::RemoteDesktopVideoChunk{in_.device_id,
                                                          in_.session_id,
                                                          chunk.width,
                                                          chunk.height,
                                                          in_.codec,
                                                          chunk.is_keyframe,
                                                          base64_encode(chunk.data),
                                                          chunk.captured_at,
                                                          Envelope::now()};
    auto sent = co_await in_.sender.send(std::move(message));
    if (!sent.ok()) {
      meter_->count_dropped();
      Task<void> reporting = report();
      co_await std::move(reporting);
      VIMO_INFO(kLogTarget, "WebSocket sender dropped; ending WebCodecs session",
                log::dbg("session_id", in_.session_id), log::dbg("sent_chunks", sent_chunks_));
      co_return false;
    }
    ++sent_chunks_;
    meter_->set_queue_depth(static_cast<std::uint32_t>(events.size()));
    meter_->count_sent();
    Task<void> reporting = report();
    co_await std::move(reporting);
    if (sent_chunks_ == 1)
      VIMO_INFO(kLogTarget, "sent first WebCodecs video chunk", log::dbg("session_id", in_.session_id));
    co_return true;
  }

  Status finish(std::optional<CaptureThreadEnd> joined) override {
    if (!joined) return {};
    CaptureThreadEnd end = std::move(*joined);
    if (end.never_ran()) {
      VIMO_DEBUG(kLogTarget, "WebCodecs encode thread join error (likely cancelled)",
                 log::dbg("session_id", in_.session_id), log::disp("join_err", "the encode thread never ran"));
    } else if (end.fault) {
      VIMO_ERROR(kLogTarget, "WebCodecs encode thread panicked", log::dbg("session_id", in_.session_id),
                 log::disp("message", *end.fault));
      return error_from_message(std::move(*end.fault)).context("WebCodecs encode thread panicked");
    } else if (!end.result->ok()) {
      return std::move(*end.result).error().context("WebCodecs encode thread failed");
    }
    VIMO_INFO(kLogTarget, "WebCodecs encode loop ended", log::dbg("session_id", in_.session_id),
              log::dbg("sent_chunks", sent_chunks_));
    return {};
  }

 private:
  // The meter's report, when one is due.
  Task<void> report() {
    auto snapshot = update_perf_meter(*meter_);
    if (!snapshot) co_return;
    AgentMessage message = agent::RemoteDesktopPerformance{in_.device_id, in_.session_id, *snapshot, Envelope::now()};
    auto reported = co_await in_.sender.send(std::move(message));
    (void)reported;
  }

  boost::asio::any_io_executor handle_;
  WebCodecsSessionInputs& in_;
  std::uint32_t fps_;
  DisplayInfo display_{};
  EncodeSize size_{};
  // Events queued and not yet taken (the thread adds, the session takes away).
  std::shared_ptr<std::atomic<int>> waiting_ = std::make_shared<std::atomic<int>>(0);
  std::shared_ptr<PerfMeter> meter_;
  std::uint64_t sent_chunks_ = 0;
};

}  // namespace

std::uint32_t webcodecs_frame_rate(std::uint32_t target_fps) {
  return std::clamp<std::uint32_t>(target_fps, 1, kWebCodecsMaxFps);
}

std::chrono::milliseconds webcodecs_frame_interval(std::uint32_t frame_rate) {
  return capture_frame_interval(frame_rate);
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
  VIMO_DEBUG(kLogTarget, "opening capture backend for WebCodecs session", log::dbg("session_id", in.session_id));
  ChunkConsumer consumer(handle, in);
  CaptureConsumerSettings settings{
      .texts = &kWebCodecsTexts,
      .opening = CaptureOpening{.session_id = in.session_id,
                                .backend = in.capture_backend,
                                .options = in.capture,
                                .requested_display = in.display_id},
      .device_id = in.device_id,
      .sender = in.sender,
      .stop = in.stop,
      .queue_capacity = kWebCodecsEventCapacity,
      .join_limit = in.timings.join_limit,
      .left_behind = "WebCodecs encode thread did not end in time; leaving it behind",
  };
  Task<Status> consuming = run_capture_consumer(pool, consumer, std::move(settings));
  co_return co_await std::move(consuming);
}

}  // namespace vimo
