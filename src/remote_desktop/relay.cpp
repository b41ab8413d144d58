#include "src/remote_desktop/relay.h"

#include <algorithm>
#include <utility>
#include <vector>

#include "shared/messages/text_forms.h"
#include "src/base/base64.h"
#include "src/base/block_on.h"
#include "src/logging/logging.h"
#include "src/remote_desktop/capture_session.h"
#include "src/remote_desktop/codec.h"

namespace vimo {

namespace {

constexpr std::string_view kLogTarget = "vimo_agent::relay";

constexpr CaptureTexts kRelayTexts{
    .log_target = kLogTarget,
    .no_displays = "no displays available for relayed remote desktop",
    .select_failed_at_start = "failed to select requested display at relay session start; using default",
    .select_not_found_at_start = "requested display not found at relay session start; using default",
    .cancelled = "relay session cancel requested; ending capture loop",
    .switch_retry = "failed to switch relay capture display; will retry",
    .switch_gave_up = "giving up on relay display switch after retry window elapsed",
    .session_id_on_switch = true,
};

// The relay's part of the capture loop: live control, and each frame scaled, JPEG-encoded and
// queued as a frame message, waiting for room at most the send limit (then it is dropped).
class RelaySink final : public CaptureSink {
 public:
  RelaySink(CaptureReporter& reporter, RelaySessionInputs& in, RelayFrameEncoder& encoder)
      : reporter_(reporter), in_(in), encoder_(encoder) {
    settings_ = RelayControl{in_.target_width, in_.target_height, in_.target_fps, in_.target_quality};
    set_frame_rate();
  }

  std::uint32_t frame_rate() const { return frame_rate_; }
  const RelayControl& settings() const { return settings_; }

  void begin_tick() override {
    if (!in_.control.has_changed()) return;
    const RelayControl next = in_.control.borrow_and_update();
    if (next == settings_) return;
    VIMO_INFO(kLogTarget, "applying live relay control update", log::dbg("session_id", in_.session_id),
              log::disp("new_control", text::text_form(next)));
    settings_ = next;
    set_frame_rate();
  }

  void display_switched(std::uint32_t id) override {
    VIMO_INFO(kLogTarget, "switched relay capture to new display", log::dbg("session_id", in_.session_id),
              log::dbg("display_id", id));
  }

  // A refused event is dropped.
  bool event(CaptureEvent /*kind*/, const SessionNotice& notice) override {
    (void)reporter_.send(diagnostic_report(in_.device_id, in_.session_id, notice));
    return true;
  }

  Result<bool> consume(platform::CapturedFrame& frame) override {
    PerfMeter& meter = reporter_.meter();
    VIMO_TRY(auto encoded, encoder_.encode(frame, settings_, in_.device_id, in_.session_id));
    if (!encoded) {
      meter.count_dropped();
      reporter_.report();
      return true;
    }
    const CaptureSend sent = reporter_.send(std::move(*encoded));
    if (sent != CaptureSend::Queued) {
      meter.count_dropped();
      reporter_.report();
      return sent == CaptureSend::TimedOut;
    }
    meter.count_encoded();
    meter.count_sent();
    reporter_.report();
    encoder_.sent();
    return true;
  }

  std::chrono::milliseconds interval() const override { return interval_; }

 private:
  void set_frame_rate() {
    frame_rate_ = relay_frame_rate(settings_.target_fps);
    interval_ = in_.timings.frame_interval.value_or(relay_frame_interval(frame_rate_));
  }

  CaptureReporter& reporter_;
  RelaySessionInputs& in_;
  RelayFrameEncoder& encoder_;
  RelayControl settings_;
  std::uint32_t frame_rate_ = 1;
  std::chrono::milliseconds interval_{1000};
};

}  // namespace

std::uint32_t relay_frame_rate(std::uint32_t target_fps) {
  return std::clamp<std::uint32_t>(target_fps, 1, kRelayMaxFps);
}

std::chrono::milliseconds relay_frame_interval(std::uint32_t frame_rate) { return capture_frame_interval(frame_rate); }

Result<RelayFrameEncoder> RelayFrameEncoder::create() {
  VIMO_TRY(auto jpeg, JpegEncoder::create());
  return RelayFrameEncoder(std::move(jpeg));
}

Result<std::optional<agent::RemoteDesktopFrame>> RelayFrameEncoder::encode(const platform::CapturedFrame& frame,
                                                                           const RelayControl& settings,
                                                                           const std::string& device_id,
                                                                           const std::string& session_id) {
  const RgbaView image =
      scaler_.image_for(frame.rgba, frame.width, frame.height, settings.target_width, settings.target_height);
  fingerprint_ = relay_fingerprint(image.rgba);
  if (!repeats_.should_send(fingerprint_)) return std::optional<agent::RemoteDesktopFrame>();
  auto jpeg = jpeg_.encode(image.rgba, image.width, image.height, relay_jpeg_quality(settings.target_quality));
  if (!jpeg.ok()) return std::move(jpeg).error().context("JPEG-encoding relay frame");
  return std::optional<agent::RemoteDesktopFrame>(
      agent::RemoteDesktopFrame{device_id, session_id, image.width, image.height, "jpeg", base64_encode(jpeg.value()),
                                json::UtcTime::from_sys(frame.captured_at), Envelope::now()});
}

Status run_relay_session(const boost::asio::any_io_executor& handle, RelaySessionInputs inputs) {
  VIMO_TRY(auto encoder, RelayFrameEncoder::create());
  CaptureReporter reporter(handle, inputs.sender, inputs.device_id, inputs.session_id,
                           PerfMeter::create(inputs.timings.report_interval), inputs.timings.send_limit);
  RelaySink sink(reporter, inputs, encoder);
  const RelayControl& settings = sink.settings();
  VIMO_INFO(kLogTarget, "starting server-relayed remote desktop capture", log::dbg("session_id", inputs.session_id),
            log::dbg("target_width", settings.target_width), log::dbg("target_height", settings.target_height),
            log::dbg("requested_fps", sink.frame_rate()));
  VIMO_TRY(auto opened, open_session_capture(kRelayTexts, CaptureOpening{inputs.session_id, inputs.capture_backend,
                                                                         inputs.capture, inputs.display_id}));
  VIMO_INFO(kLogTarget, "relayed remote desktop capture opened", log::dbg("session_id", inputs.session_id),
            log::dbg("display_width", opened.display.width), log::dbg("display_height", opened.display.height));
  (void)reporter.send(
      agent::RemoteDesktopDisplays{inputs.device_id, inputs.session_id, std::move(opened.displays), Envelope::now()});
  const CaptureLoopSettings loop{.texts = &kRelayTexts, .switch_retry = inputs.timings.display_switch};
  return run_capture_loop(reporter, opened.capture, inputs.display_selection, *inputs.stop, sink, loop);
}

Task<Status> join_relay_capture_thread(boost::asio::thread_pool& pool, RelaySessionInputs inputs) {
  const boost::asio::any_io_executor handle = co_await boost::asio::this_coro::executor;
  CaptureThread thread = CaptureThread::start(
      pool, [handle, inputs = std::move(inputs)]() mutable { return run_relay_session(handle, std::move(inputs)); });
  CaptureThreadEnd end = co_await thread.join();
  co_return std::move(end).status("relay capture thread panicked");
}

}  // namespace vimo
