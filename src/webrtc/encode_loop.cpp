#include "src/webrtc/encode_loop.h"

#include <algorithm>
#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>

#include "src/base/select.h"
#include "src/logging/logging.h"
#include "src/remote_desktop/capture_consumer.h"
#include "src/remote_desktop/capture_session.h"
#include "src/webrtc/codecs.h"

namespace vimo::webrtc {
namespace {

constexpr std::string_view kLogTarget = "vimo_agent::webrtc";

constexpr CaptureTexts kWebRtcTexts{
    .log_target = kLogTarget,
    .no_displays = "no displays available for capture",
    .switch_failed = "failed to switch WebRTC capture display",
};

Result<encode::VideoEncoder> open_with(const WebRtcCaptureContext& c, EncodeSize encode, EncodeSize capture) {
  const encode::EncoderConfig config{.codec = c.codec,
                                     .width = encode.width,
                                     .height = encode.height,
                                     .capture_width = capture.width,
                                     .capture_height = capture.height,
                                     .fps = std::max<std::uint32_t>(c.fps, 1),
                                     .bitrate_kbps = default_bitrate_kbps(c.codec, encode.width, encode.height)};
  return c.open_encoder ? c.open_encoder(config) : encode::open_encoder_for_codec(config);
}

Task<void> report(PerfMeter& perf, AgentSender& sender, const std::string& device_id, const std::string& session_id) {
  auto snapshot = update_perf_meter(perf);
  if (!snapshot) co_return;
  AgentMessage message = agent::RemoteDesktopPerformance{device_id, session_id, *snapshot, Envelope::now()};
  (void)co_await sender.send(std::move(message));
}

// The target bitrate and the size it asks for, applied to the encoder.
void follow_bitrate(WebRtcCaptureContext& c, encode::VideoEncoder& encoder) {
  std::uint32_t kbps = 0;
  {
    std::lock_guard lock(c.bitrate_state->mutex);
    kbps = c.bitrate_state->kbps;
  }
  const EncodeSize wanted = adaptive_encode_size(c.base_size, kbps);
  if (wanted.width != encoder.config().width || wanted.height != encoder.config().height) {
    auto resized = encode::set_encode_size(encoder, wanted.width, wanted.height);
    if (resized.ok()) {
      VIMO_INFO(kLogTarget, "remote desktop encoder resolution updated", log::dbg("width", wanted.width),
                log::dbg("height", wanted.height));
    } else {
      VIMO_WARN(kLogTarget, "remote desktop encoder resolution update failed", log::error_field(resized.error()),
                log::dbg("width", wanted.width), log::dbg("height", wanted.height));
    }
  }
  if (kbps != encoder.config().bitrate_kbps) {
    auto changed = encode::set_bitrate(encoder, kbps);
    if (changed.ok()) {
      VIMO_INFO(kLogTarget, "remote desktop encoder bitrate updated", log::dbg("max_bitrate_kbps", kbps));
    } else {
      VIMO_WARN(kLogTarget, "remote desktop encoder bitrate update failed", log::error_field(changed.error()),
                log::dbg("max_bitrate_kbps", kbps));
    }
  }
}

// WebRTC's part of the capture loop: the encoder, following the target bitrate and a new
// display, and each packet offered to the packet queue without waiting.
class WebRtcSink final : public CaptureSink {
 public:
  WebRtcSink(CaptureReporter& reporter, WebRtcCaptureContext& c)
      : reporter_(reporter), c_(c), interval_(frame_interval(c.fps)) {}

  bool open() override {
    auto opened = open_with(c_, c_.encode_size, c_.capture_size);
    if (!opened.ok()) {
      VIMO_ERROR(kLogTarget, "opening encoder", log::error_field(opened.error()));
      return false;
    }
    encoder_.emplace(std::move(opened).value());
    if (!c_.runtime) {
      VIMO_ERROR(kLogTarget, "WebRTC encode thread is not running inside the asynchronous runtime");
      return false;
    }
    return true;
  }

  void display_switched(std::uint32_t display_id) override {
    const auto& displays = c_.capture.displays();
    const auto found =
        std::find_if(displays.begin(), displays.end(), [&](const DisplayInfo& d) { return d.id == display_id; });
    if (found == displays.end()) return;
    const EncodeSize capture{found->width, found->height};
    const EncodeSize size = encode_size(capture.width, capture.height, c_.target_size.width, c_.target_size.height);
    auto opened = open_with(c_, size, capture);
    if (!opened.ok()) {
      VIMO_ERROR(kLogTarget, "reopening WebRTC encoder after display switch", log::error_field(opened.error()));
      return;
    }
    VIMO_INFO(kLogTarget, "switched WebRTC capture to new display", log::dbg("display_id", display_id),
              log::dbg("width", size.width), log::dbg("height", size.height));
    encoder_ = std::move(opened).value();
    c_.capture_size = capture;
    c_.base_size = size;
  }

  std::optional<std::size_t> queued() const override { return c_.queued->load(); }

  void before_grab() override { follow_bitrate(c_, *encoder_); }

  // No session events: this transport has no watchdog and tries a switch once.
  bool event(CaptureEvent /*kind*/, const SessionNotice& /*notice*/) override { return true; }

  Result<bool> consume(platform::CapturedFrame& frame) override {
    PerfMeter& perf = reporter_.meter();
    auto packets = encode::submit_encoder_frame(*encoder_, frame.rgba);
    if (!packets.ok()) {
      VIMO_WARN(kLogTarget, "encode failed", log::error_field(packets.error()));
      perf.count_dropped();
      reporter_.report();
      return true;
    }
    perf.count_encoded();
    for (auto& packet : packets.value()) {
      if (!c_.packets.is_open()) return false;
      c_.queued->fetch_add(1);
      auto refused = c_.packets.try_send(std::move(packet));
      if (refused.ok()) continue;
      c_.queued->fetch_sub(1);
      if (!c_.packets.is_open()) return false;
      perf.count_dropped();  // this frame's remaining packets go too
      break;
    }
    return true;
  }

  std::chrono::milliseconds interval() const override { return interval_; }

 private:
  CaptureReporter& reporter_;
  WebRtcCaptureContext& c_;
  std::chrono::milliseconds interval_;
  std::optional<encode::VideoEncoder> encoder_;
};

// The session's side: the capture thread started with what it owns, each packet written to the
// track, and the peer's close ending the drain.
class TrackConsumer final : public CaptureConsumer<encode::EncodedPacket> {
 public:
  struct Inputs {
    WebRtcSession& session;
    const std::string& device_id;
    const std::string& session_id;
    AgentSender& sender;
    WatchReceiver<std::uint32_t> display_selection;
    const EncodeLoopOptions& options;
    // The peer-closed signal: one copy ends the drain, the other sets the stop flag.
    WatchReceiver<bool> closed;
    WatchReceiver<bool> closed_for_stop;
    std::shared_ptr<std::atomic<bool>> stop;
    boost::asio::any_io_executor runtime;
  };

  explicit TrackConsumer(Inputs in) : in_(std::move(in)) {}

  void opened(const DisplayInfo& display) override { capture_size_ = EncodeSize{display.width, display.height}; }

  CaptureThread start(boost::asio::thread_pool& pool, platform::ScreenCapture capture,
                      QueueSender<encode::EncodedPacket> packets) override {
    const WebRtcSession& session = in_.session;
    // The captured display is the one the capture shows (the first entry when it names none).
    const EncodeSize size = encode_size(capture_size_.width, capture_size_.height, session.width, session.height);
    VIMO_INFO(kLogTarget, "starting WebRTC encode loop", log::disp("self.codec", codec_variant_name(session.codec)),
              log::dbg("width", size.width), log::dbg("height", size.height));
    perf_ = in_.options.perf ? in_.options.perf : PerfMeter::create();
    Task<void> watcher = watch_peer_closed(std::move(in_.closed_for_stop), in_.stop);
    boost::asio::co_spawn(in_.runtime, std::move(watcher), boost::asio::detached);

    WebRtcCaptureContext context{.capture = std::move(capture),
                                 .display_selection = std::move(in_.display_selection),
                                 .stop = in_.stop,
                                 .packets = std::move(packets),
                                 .queued = queued_,
                                 .perf = perf_,
                                 .bitrate_state = session.bitrate_state,
                                 .sender = in_.sender,
                                 .device_id = in_.device_id,
                                 .session_id = in_.session_id,
                                 .capture_size = capture_size_,
                                 .encode_size = size,
                                 .fps = session.fps,
                                 .target_size = EncodeSize{session.width, session.height},
                                 .base_size = size,
                                 .codec = session.codec,
                                 .runtime = in_.runtime,
                                 .open_encoder = in_.options.open_encoder};
    // The thread's end, whichever way it goes; the capture, the encoder and the packet sender are
    // released before it is reported.
    return CaptureThread::start(pool, [context = std::move(context)]() mutable -> Status {
      run_webrtc_capture(std::move(context));
      return {};
    });
  }

  Task<std::optional<encode::EncodedPacket>> next(QueueReceiver<encode::EncodedPacket>& packets) override {
    Task<bool> closed = in_.closed.changed();
    Task<std::optional<encode::EncodedPacket>> packet = packets.receive();
    auto got = co_await select_either(closed, packet);
    if (got.index == 0) {
      VIMO_INFO(kLogTarget, "peer connection closed, exiting encode loop");
      co_return std::nullopt;
    }
    if (!got.second || !*got.second) {
      // The thread has ended. A close that came together with its end is still why the loop ends.
      if (in_.closed.borrow()) VIMO_INFO(kLogTarget, "peer connection closed, exiting encode loop");
      co_return std::nullopt;
    }
    queued_->fetch_sub(1);
    co_return std::move(*got.second);
  }

  Task<bool> take(encode::EncodedPacket packet, const QueueReceiver<encode::EncodedPacket>& packets) override {
    Task<Status> write = in_.session.video_track->write_sample(packet.data, frame_interval(in_.session.fps));
    Status written = co_await std::move(write);
    perf_->set_queue_depth(static_cast<std::uint32_t>(packets.size()));
    if (!written.ok()) {
      perf_->count_dropped();
      Task<void> reporting = report(*perf_, in_.sender, in_.device_id, in_.session_id);
      co_await std::move(reporting);
      outcome_ = std::move(written).error().context("writing sample to video track");
      co_return false;
    }
    perf_->count_sent();
    Task<void> reporting = report(*perf_, in_.sender, in_.device_id, in_.session_id);
    co_await std::move(reporting);
    co_return true;
  }

  void thread_ended(const CaptureThreadEnd& end) override {
    if (end.fault) {
      VIMO_ERROR(kLogTarget, "WebRTC encode thread panicked", log::dbg("session_id", in_.session_id),
                 log::dbg("message", *end.fault));
    } else if (end.never_ran()) {
      VIMO_DEBUG(kLogTarget, "WebRTC encode thread join error (likely cancelled)",
                 log::dbg("session_id", in_.session_id), log::disp("join_err", "the encode thread never ran"));
    }
  }

  Status finish(std::optional<CaptureThreadEnd> /*end*/) override { return std::move(outcome_); }

 private:
  Inputs in_;
  EncodeSize capture_size_{};
  // Packets in the queue, kept by both ends.
  std::shared_ptr<std::atomic<std::size_t>> queued_ = std::make_shared<std::atomic<std::size_t>>(0);
  std::shared_ptr<PerfMeter> perf_;
  Status outcome_;
};

}  // namespace

std::chrono::milliseconds frame_interval(std::uint32_t fps) { return capture_frame_interval(fps); }

EncodeSize adaptive_encode_size(EncodeSize base, std::uint32_t bitrate_kbps) {
  const float scale = bitrate_kbps <= 600 ? 0.5F : bitrate_kbps <= 1200 ? 0.75F : 1.0F;
  auto scaled = [scale](std::uint32_t v) {
    const auto s = static_cast<std::uint32_t>(static_cast<float>(v) * scale);
    return std::max<std::uint32_t>(s, 2) & ~1U;
  };
  return {scaled(base.width), scaled(base.height)};
}

void run_webrtc_capture(WebRtcCaptureContext c) {
  CaptureReporter reporter(c.runtime, c.sender, c.device_id, c.session_id, c.perf);
  WebRtcSink sink(reporter, c);
  const CaptureLoopSettings loop{.texts = &kWebRtcTexts,
                                 .switch_retry = std::nullopt,
                                 .watch_black_frames = false,
                                 .queue_capacity = kPacketQueueCapacity};
  (void)run_capture_loop(reporter, c.capture, c.display_selection, *c.stop, sink, loop);
}

Task<Status> run_webrtc_encode_loop(boost::asio::thread_pool& blocking, WebRtcSession session, std::string device_id,
                                    std::string session_id, AgentSender sender,
                                    WatchReceiver<std::uint32_t> display_selection, EncodeLoopOptions options) {
  auto [closed_tx, closed_rx] = make_watch<bool>(false);
  WatchReceiver<bool> own_closed = closed_rx;
  register_peer_state_handler(session.peer_connection, std::move(closed_tx), sender, device_id, session_id);

  const boost::asio::any_io_executor runtime = co_await boost::asio::this_coro::executor;
  auto stop = std::make_shared<std::atomic<bool>>(false);
  TrackConsumer consumer(TrackConsumer::Inputs{.session = session,
                                               .device_id = device_id,
                                               .session_id = session_id,
                                               .sender = sender,
                                               .display_selection = std::move(display_selection),
                                               .options = options,
                                               .closed = std::move(own_closed),
                                               .closed_for_stop = std::move(closed_rx),
                                               .stop = stop,
                                               .runtime = runtime});
  CaptureConsumerSettings settings{
      .texts = &kWebRtcTexts,
      .opening = CaptureOpening{.session_id = session_id,
                                .backend = options.backend,
                                .options = options.capture,
                                .requested_display = std::nullopt},
      .device_id = device_id,
      .sender = sender,
      .stop = stop,
      .queue_capacity = kPacketQueueCapacity,
      .join_limit = options.join_limit,
      .left_behind = "WebRTC encode thread did not end in time; leaving it behind",
  };
  Task<Status> consuming = run_capture_consumer(blocking, consumer, std::move(settings));
  co_return co_await std::move(consuming);
}

}  // namespace vimo::webrtc
