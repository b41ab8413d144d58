#include "src/remote_desktop/relay.h"

#include <algorithm>
#include <exception>
#include <thread>
#include <utility>
#include <vector>

#include "shared/messages/text_forms.h"
#include "src/base/base64.h"
#include "src/base/block_on.h"
#include "src/logging/logging.h"
#include "src/remote_desktop/black_frame.h"
#include "src/remote_desktop/codec.h"

namespace vimo {

namespace {

constexpr std::string_view kLogTarget = "vimo_agent::relay";

using SteadyClock = std::chrono::steady_clock;

// The entry of the display the capture shows, else the first one.
const DisplayInfo& shown_display(const platform::ScreenCapture& capture) {
  const auto& list = capture.displays();
  if (const auto current = capture.current_display()) {
    for (const auto& d : list) {
      if (d.id == *current) return d;
    }
  }
  return list.front();
}

class RelaySession {
 public:
  RelaySession(const boost::asio::any_io_executor& handle, RelaySessionInputs in, RelayFrameEncoder encoder)
      : handle_(handle),
        in_(std::move(in)),
        encoder_(std::move(encoder)),
        meter_(PerfMeter::create(in_.timings.report_interval)),
        switch_(in_.timings.display_switch) {
    settings_ = RelayControl{in_.target_width, in_.target_height, in_.target_fps, in_.target_quality};
    set_frame_rate();
  }

  Status run() {
    VIMO_INFO(kLogTarget, "starting server-relayed remote desktop capture", log::dbg("session_id", in_.session_id),
              log::dbg("target_width", settings_.target_width), log::dbg("target_height", settings_.target_height),
              log::dbg("requested_fps", frame_rate_));
    auto capture = platform::open_screen_capture(in_.capture_backend, in_.capture);
    const std::vector<DisplayInfo> displays = capture.displays();
    if (displays.empty()) {
      std::string text = "no displays available for relayed remote desktop";
      if (capture.error()) text += ": " + *capture.error();
      return error_from_message(std::move(text));
    }
    DisplayInfo display = shown_display(capture);
    if (in_.display_id && *in_.display_id != display.id) select_at_start(capture, *in_.display_id, display);
    VIMO_INFO(kLogTarget, "relayed remote desktop capture opened", log::dbg("session_id", in_.session_id),
              log::dbg("display_width", display.width), log::dbg("display_height", display.height));
    send_other(agent::RemoteDesktopDisplays{in_.device_id, in_.session_id, displays, Envelope::now()});

    for (;;) {
      if (in_.stop->load(std::memory_order_acquire)) {
        VIMO_INFO(kLogTarget, "relay session cancel requested; ending capture loop",
                  log::dbg("session_id", in_.session_id));
        return {};
      }
      const auto start = SteadyClock::now();
      VIMO_TRY(const bool go_on, tick(capture));
      if (!go_on) return {};
      const auto until = start + interval_;
      if (SteadyClock::now() < until) std::this_thread::sleep_until(until);
    }
  }

 private:
  void set_frame_rate() {
    frame_rate_ = relay_frame_rate(settings_.target_fps);
    interval_ = in_.timings.frame_interval.value_or(relay_frame_interval(frame_rate_));
  }

  void select_at_start(platform::ScreenCapture& capture, std::uint32_t id, DisplayInfo& display) {
    auto switched = capture.select_capture_display(id);
    if (!switched.ok()) {
      VIMO_WARN(kLogTarget, "failed to select requested display at relay session start; using default",
                log::dbg("session_id", in_.session_id), log::dbg("requested_display_id", id),
                log::disp("error", switched.error().plain_text()));
    } else if (!switched.value()) {
      VIMO_WARN(kLogTarget, "requested display not found at relay session start; using default",
                log::dbg("session_id", in_.session_id), log::dbg("requested_display_id", id));
    } else {
      display = shown_display(capture);
    }
  }

  // One tick after the stop check; false when the session ends with success.
  Result<bool> tick(platform::ScreenCapture& capture) {
    apply_live_control();
    follow_display_selection(capture);

    auto frame = next_frame_blocking(handle_, capture);
    if (!frame) {
      report();
      return true;
    }
    meter_->count_captured();

    switch (check_black_frame(watchdog_, *frame)) {
      case BlackFrameVerdict::Dark:
        send_other(diagnostic_report(in_.device_id, in_.session_id, capture_dark_frames_notice()));
        break;
      case BlackFrameVerdict::Recovered:
        send_other(diagnostic_report(in_.device_id, in_.session_id, capture_frames_recovered_notice()));
        break;
      case BlackFrameVerdict::Nothing:
        break;
    }

    VIMO_TRY(auto encoded, encoder_.encode(*frame, settings_, in_.device_id, in_.session_id));
    if (!encoded) {
      meter_->count_dropped();
      report();
      return true;
    }
    AgentMessage message = std::move(*encoded);
    if (!send(std::move(message))) {
      meter_->count_dropped();
      report();
      return false;
    }
    meter_->count_encoded();
    meter_->count_sent();
    report();
    encoder_.sent();
    return true;
  }

  void apply_live_control() {
    if (!in_.control.has_changed()) return;
    const RelayControl next = in_.control.borrow_and_update();
    if (next == settings_) return;
    VIMO_INFO(kLogTarget, "applying live relay control update", log::dbg("session_id", in_.session_id),
              log::disp("new_control", text::text_form(next)));
    settings_ = next;
    set_frame_rate();
  }

  void follow_display_selection(platform::ScreenCapture& capture) {
    if (in_.display_selection.has_changed()) {
      switch_.select(in_.display_selection.borrow_and_update(), SteadyClock::now());
    }
    const auto due = switch_.due(SteadyClock::now());
    if (!due) return;
    auto switched = capture.select_capture_display(*due);
    if (switched.ok()) {
      if (switched.value()) {
        VIMO_INFO(kLogTarget, "switched relay capture to new display", log::dbg("session_id", in_.session_id),
                  log::dbg("display_id", *due));
      }
      switch_.ended();
      return;
    }
    const AgentError& failure = switched.error();
    if (switch_.failed(SteadyClock::now()) == DisplaySwitch::AfterFailure::Retry) {
      VIMO_DEBUG(kLogTarget, "failed to switch relay capture display; will retry",
                 log::dbg("session_id", in_.session_id), log::disp("error", failure.plain_text()),
                 log::dbg("display_id", *due));
      return;
    }
    VIMO_WARN(kLogTarget, "giving up on relay display switch after retry window elapsed",
              log::dbg("session_id", in_.session_id), log::disp("error", failure.plain_text()),
              log::dbg("display_id", *due));
    send_other(diagnostic_report(in_.device_id, in_.session_id, display_switch_failed_notice(failure)));
  }

  // Sets the queue gauge to 0 and queues the report the meter yields, if any.
  void report() {
    meter_->set_queue_depth(0);
    if (auto snapshot = update_perf_meter(*meter_)) {
      send_other(agent::RemoteDesktopPerformance{in_.device_id, in_.session_id, *snapshot, Envelope::now()});
    }
  }

  // Queues a message, waiting for room; false when the queue refused it (it is closed).
  bool send(AgentMessage message) {
    Task<SendResult<AgentMessage>> sending = in_.sender.send(std::move(message));
    return block_on(handle_, std::move(sending)).ok();
  }
  // A refused message other than a frame is dropped.
  void send_other(AgentMessage message) { (void)send(std::move(message)); }

  boost::asio::any_io_executor handle_;
  RelaySessionInputs in_;
  RelayFrameEncoder encoder_;
  std::shared_ptr<PerfMeter> meter_;
  DisplaySwitch switch_;
  RelayControl settings_;
  std::uint32_t frame_rate_ = 1;
  std::chrono::milliseconds interval_{1000};
  BlackFrameWatchdog watchdog_;
};

}  // namespace

std::uint32_t relay_frame_rate(std::uint32_t target_fps) {
  return std::clamp<std::uint32_t>(target_fps, 1, kRelayMaxFps);
}

std::chrono::milliseconds relay_frame_interval(std::uint32_t frame_rate) {
  return std::chrono::milliseconds(1000 / std::max<std::uint32_t>(frame_rate, 1));
}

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
  RelaySession session(handle, std::move(inputs), std::move(encoder));
  return session.run();
}

Task<Status> join_relay_capture_thread(boost::asio::thread_pool& pool, RelaySessionInputs inputs) {
  const boost::asio::any_io_executor handle = co_await boost::asio::this_coro::executor;
  auto body = [&handle, &inputs]() -> Status {
    try {
      return run_relay_session(handle, std::move(inputs));
    } catch (const std::exception& e) {
      return error_from_message(e.what()).context("relay capture thread panicked");
    } catch (...) {
      return error_from_message("non-string panic payload").context("relay capture thread panicked");
    }
  };
  Status done = co_await spawn_blocking(pool, body);
  co_return done;
}

}  // namespace vimo
