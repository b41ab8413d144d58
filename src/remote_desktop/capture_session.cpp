#include "src/remote_desktop/capture_session.h"

#include <algorithm>
#include <thread>

#include "shared/messages/text_forms.h"
#include "src/base/async_queue.h"
#include "src/base/block_on.h"
#include "src/logging/logging.h"
#include "src/remote_desktop/black_frame.h"
#include "src/remote_desktop/codec.h"

namespace vimo {

namespace {

using SteadyClock = std::chrono::steady_clock;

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

void select_at_start(const CaptureTexts& texts, const std::string& session_id, platform::ScreenCapture& capture,
                     std::uint32_t requested, DisplayInfo& display) {
  auto switched = capture.select_capture_display(requested);
  if (!switched.ok()) {
    VIMO_WARN(texts.log_target, texts.select_failed_at_start, log::dbg("session_id", session_id),
              log::dbg("requested_display_id", requested), log::disp("error", switched.error().plain_text()));
  } else if (!switched.value()) {
    VIMO_WARN(texts.log_target, texts.select_not_found_at_start, log::dbg("session_id", session_id),
              log::dbg("requested_display_id", requested));
  } else if (const auto* entry = find_display(capture.displays(), requested)) {
    display = *entry;
  }
}

void sleep_rest_of_tick(SteadyClock::time_point start, std::chrono::milliseconds interval) {
  const auto until = start + interval;
  if (SteadyClock::now() < until) std::this_thread::sleep_until(until);
}

// The display selection of one tick; false when the thread ends.
class DisplayFollower {
 public:
  DisplayFollower(const CaptureLoopSettings& settings, const std::string& session_id)
      : texts_(*settings.texts),
        session_id_(session_id),
        retry_(settings.switch_retry.has_value()),
        switch_(settings.switch_retry.value_or(DisplaySwitch::Timings{})) {}

  bool follow(platform::ScreenCapture& capture, WatchReceiver<std::uint32_t>& selection, CaptureSink& sink) {
    return retry_ ? follow_with_retry(capture, selection, sink) : follow_once(capture, selection, sink);
  }

 private:
  bool follow_once(platform::ScreenCapture& capture, WatchReceiver<std::uint32_t>& selection, CaptureSink& sink) {
    if (!selection.has_changed()) return true;
    const std::uint32_t id = selection.borrow_and_update();
    auto switched = capture.select_capture_display(id);
    if (!switched.ok()) {
      VIMO_WARN(texts_.log_target, texts_.switch_failed, log::error_field(switched.error()),
                log::dbg("display_id", id));
      return true;
    }
    if (switched.value()) sink.display_switched(id);
    return true;
  }

  bool follow_with_retry(platform::ScreenCapture& capture, WatchReceiver<std::uint32_t>& selection, CaptureSink& sink) {
    if (selection.has_changed()) switch_.select(selection.borrow_and_update(), SteadyClock::now());
    const auto due = switch_.due(SteadyClock::now());
    if (!due) return true;
    auto switched = capture.select_capture_display(*due);
    if (switched.ok()) {
      switch_.ended();
      if (switched.value()) sink.display_switched(*due);
      return true;
    }
    const AgentError& failure = switched.error();
    if (switch_.failed(SteadyClock::now()) == DisplaySwitch::AfterFailure::Retry) {
      log_switch(log::Level::Debug, texts_.switch_retry, failure, *due);
      return true;
    }
    log_switch(log::Level::Warn, texts_.switch_gave_up, failure, *due);
    return sink.event(CaptureEvent::SwitchFailed, display_switch_failed_notice(failure));
  }

  void log_switch(log::Level level, std::string_view message, const AgentError& failure, std::uint32_t id) const {
    if (texts_.session_id_on_switch) {
      VIMO_LOG(level, texts_.log_target, message, log::dbg("session_id", session_id_),
               log::disp("error", failure.plain_text()), log::dbg("display_id", id));
    } else {
      VIMO_LOG(level, texts_.log_target, message, log::disp("error", failure.plain_text()), log::dbg("display_id", id));
    }
  }

  const CaptureTexts& texts_;
  const std::string& session_id_;
  bool retry_;
  DisplaySwitch switch_;
};

}  // namespace

Result<OpenedCapture> open_session_capture(const CaptureTexts& texts, CaptureOpening opening) {
  platform::ScreenCapture capture = platform::open_screen_capture(opening.backend, std::move(opening.options));
  std::vector<DisplayInfo> displays = capture.displays();
  if (!texts.enumerated.empty()) {
    VIMO_DEBUG(texts.log_target, texts.enumerated, log::dbg("session_id", opening.session_id),
               log::dbg("display_count", displays.size()), log::disp("displays", text::text_form(displays)));
  }
  if (displays.empty()) {
    std::string text(texts.no_displays);
    if (capture.error()) text += ": " + *capture.error();
    return error_from_message(std::move(text));
  }
  DisplayInfo display = shown_display(capture);
  if (opening.requested_display && *opening.requested_display != display.id) {
    select_at_start(texts, opening.session_id, capture, *opening.requested_display, display);
  }
  return OpenedCapture{std::move(capture), std::move(displays), display};
}

CaptureReporter::CaptureReporter(boost::asio::any_io_executor handle, AgentSender sender, std::string device_id,
                                 std::string session_id, std::shared_ptr<PerfMeter> meter,
                                 std::chrono::steady_clock::duration send_limit)
    : handle_(std::move(handle)),
      sender_(std::move(sender)),
      device_id_(std::move(device_id)),
      session_id_(std::move(session_id)),
      meter_(std::move(meter)),
      send_limit_(send_limit) {}

CaptureSend CaptureReporter::send(AgentMessage message) {
  const std::string_view type = agent_message_type(message);
  auto tried = sender_.try_send(std::move(message));
  if (!tried.ok()) {
    if (!sender_.is_open()) return CaptureSend::Closed;
    QueueSender<AgentMessage>& queue = sender_;
    Task<SendOrTimeout<AgentMessage>> sending =
        send_until(queue, std::move(*tried.refused), SteadyClock::now() + send_limit_);
    const SendOrTimeout<AgentMessage> sent = block_on(handle_, std::move(sending));
    if (sent.ended && sent.refused) return CaptureSend::Closed;
    if (!sent.ended) {
      if (!std::exchange(dropping_, true)) {
        VIMO_WARN("vimo_agent::remote_desktop", "outgoing queue stayed full; dropping remote desktop messages",
                  log::dbg("session_id", session_id_), log::disp("type", type));
      }
      return CaptureSend::TimedOut;
    }
  }
  dropping_ = false;
  return CaptureSend::Queued;
}

void CaptureReporter::report() {
  meter_->set_queue_depth(0);
  if (auto snapshot = update_perf_meter(*meter_)) {
    (void)send(agent::RemoteDesktopPerformance{device_id_, session_id_, *snapshot, Envelope::now()});
  }
}

Status run_capture_loop(CaptureReporter& reporter, platform::ScreenCapture& capture,
                        WatchReceiver<std::uint32_t>& display_selection, const std::atomic<bool>& stop,
                        CaptureSink& sink, const CaptureLoopSettings& settings) {
  const CaptureTexts& texts = *settings.texts;
  if (!sink.open()) return {};
  DisplayFollower follower(settings, reporter.session_id());
  BlackFrameWatchdog watchdog;
  PerfMeter& meter = reporter.meter();
  for (;;) {
    if (stop.load(std::memory_order_acquire)) {
      if (!texts.cancelled.empty()) {
        VIMO_INFO(texts.log_target, texts.cancelled, log::dbg("session_id", reporter.session_id()));
      }
      return {};
    }
    const auto start = SteadyClock::now();
    sink.begin_tick();
    if (!follower.follow(capture, display_selection, sink)) return {};

    if (const auto queued = sink.queued()) {
      const std::size_t taken = std::min(*queued, settings.queue_capacity);
      meter.set_queue_depth(static_cast<std::uint32_t>(taken));
      if (taken >= settings.queue_capacity) {
        meter.count_dropped();
        sleep_rest_of_tick(start, sink.interval());
        continue;
      }
    }
    sink.before_grab();

    auto frame = next_frame_blocking(reporter.handle(), capture);
    if (!frame) {
      sink.no_frame();
      reporter.report();
      sleep_rest_of_tick(start, sink.interval());
      continue;
    }
    meter.count_captured();
    sink.captured(*frame);

    if (settings.watch_black_frames) {
      switch (check_black_frame(watchdog, *frame)) {
        case BlackFrameVerdict::Dark:
          if (!sink.event(CaptureEvent::DarkFrames, capture_dark_frames_notice())) return {};
          break;
        case BlackFrameVerdict::Recovered:
          if (!sink.event(CaptureEvent::FramesRecovered, capture_frames_recovered_notice())) return {};
          break;
        case BlackFrameVerdict::Nothing:
          break;
      }
    }

    VIMO_TRY(const bool go_on, sink.consume(*frame));
    if (!go_on) return {};
    sleep_rest_of_tick(start, sink.interval());
  }
}

Status CaptureThreadEnd::status(std::string_view fault_context) && {
  if (result) return std::move(*result);
  std::string text = fault ? *fault : std::string("the capture thread never ran");
  return error_from_message(std::move(text)).context(std::string(fault_context));
}

Task<CaptureThreadEnd> CaptureThread::join() {
  std::optional<CaptureThreadEnd> end = co_await done_.async_receive(boost::asio::use_awaitable);
  co_return end ? std::move(*end) : CaptureThreadEnd{};
}

Task<std::optional<CaptureThreadEnd>> CaptureThread::join_within(std::chrono::steady_clock::duration limit) {
  // A task of its own, unreachable by the waiting task's cancellation: an aborted session still
  // sees its thread end, and the limit alone ends the wait.
  const boost::asio::any_io_executor ex = co_await boost::asio::this_coro::executor;
  const bool throwing = co_await boost::asio::this_coro::throw_if_cancelled();
  co_await boost::asio::this_coro::throw_if_cancelled(false);
  const SteadyClock::time_point deadline = SteadyClock::now() + limit;
  Task<std::optional<CaptureThreadEnd>> waiting = wait_until(deadline);
  std::optional<CaptureThreadEnd> end =
      co_await boost::asio::co_spawn(ex, std::move(waiting), runtime_detail::uncancelled());
  co_await boost::asio::this_coro::throw_if_cancelled(throwing);
  co_return end;
}

Task<std::optional<CaptureThreadEnd>> CaptureThread::wait_until(SteadyClock::time_point deadline) {
  ReceiveOrTimeout<CaptureThreadEnd> got = co_await done_.receive_until(deadline);
  if (auto* end = std::get_if<CaptureThreadEnd>(&got)) co_return std::move(*end);
  if (std::holds_alternative<QueueEnded>(got)) co_return CaptureThreadEnd{};
  co_return std::nullopt;
}

}  // namespace vimo
