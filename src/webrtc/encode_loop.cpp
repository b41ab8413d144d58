#include "src/webrtc/encode_loop.h"

#include <algorithm>
#include <exception>
#include <thread>
#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>

#include "src/base/block_on.h"
#include "src/base/select.h"
#include "src/logging/crashlog.h"
#include "src/logging/logging.h"
#include "src/webrtc/codecs.h"

namespace vimo::webrtc {
namespace {

constexpr std::string_view kLogTarget = "vimo_agent::webrtc";
using Clock = std::chrono::steady_clock;

void sleep_until_next(Clock::time_point start, std::chrono::milliseconds interval) {
  std::this_thread::sleep_until(start + interval);  // resumed after signals for the rest of the time
}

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

// The same from the capture thread.
void report_blocking(WebRtcCaptureContext& c) {
  Task<void> sent = report(*c.perf, c.sender, c.device_id, c.session_id);
  block_on(c.runtime, std::move(sent));
}

// Display selection: follows a new value of the channel once.
void follow_display_selection(WebRtcCaptureContext& c, std::optional<encode::VideoEncoder>& encoder) {
  if (!c.display_selection.has_changed()) return;
  const std::uint32_t display_id = c.display_selection.borrow_and_update();
  auto switched = c.capture.select_capture_display(display_id);
  if (!switched.ok()) {
    VIMO_WARN(kLogTarget, "failed to switch WebRTC capture display", log::error_field(switched.error()),
              log::dbg("display_id", display_id));
    return;
  }
  if (!switched.value()) return;
  const auto& displays = c.capture.displays();
  const auto found =
      std::find_if(displays.begin(), displays.end(), [&](const DisplayInfo& d) { return d.id == display_id; });
  if (found == displays.end()) return;
  const EncodeSize capture{found->width, found->height};
  const EncodeSize size = encode_size(capture.width, capture.height, c.target_size.width, c.target_size.height);
  auto opened = open_with(c, size, capture);
  if (!opened.ok()) {
    VIMO_ERROR(kLogTarget, "reopening WebRTC encoder after display switch", log::error_field(opened.error()));
    return;
  }
  VIMO_INFO(kLogTarget, "switched WebRTC capture to new display", log::dbg("display_id", display_id),
            log::dbg("width", size.width), log::dbg("height", size.height));
  encoder = std::move(opened).value();
  c.capture_size = capture;
  c.base_size = size;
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

}  // namespace

std::chrono::milliseconds frame_interval(std::uint32_t fps) {
  return std::chrono::milliseconds(1000 / std::max<std::uint32_t>(fps, 1));
}

EncodeSize adaptive_encode_size(EncodeSize base, std::uint32_t bitrate_kbps) {
  const float scale = bitrate_kbps <= 600 ? 0.5F : bitrate_kbps <= 1200 ? 0.75F : 1.0F;
  auto scaled = [scale](std::uint32_t v) {
    const auto s = static_cast<std::uint32_t>(static_cast<float>(v) * scale);
    return std::max<std::uint32_t>(s, 2) & ~1U;
  };
  return {scaled(base.width), scaled(base.height)};
}

void run_webrtc_capture(WebRtcCaptureContext c) {
  auto opened = open_with(c, c.encode_size, c.capture_size);
  if (!opened.ok()) {
    VIMO_ERROR(kLogTarget, "opening encoder", log::error_field(opened.error()));
    return;
  }
  std::optional<encode::VideoEncoder> encoder = std::move(opened).value();
  if (!c.runtime) {
    VIMO_ERROR(kLogTarget, "WebRTC encode thread is not running inside the asynchronous runtime");
    return;
  }
  const auto interval = frame_interval(c.fps);
  for (;;) {
    const auto start = Clock::now();
    if (c.stop->load(std::memory_order_acquire)) return;
    follow_display_selection(c, encoder);

    const std::size_t queued = std::min(c.queued->load(), kPacketQueueCapacity);
    c.perf->set_queue_depth(static_cast<std::uint32_t>(queued));
    if (queued >= kPacketQueueCapacity) {
      c.perf->count_dropped();
      sleep_until_next(start, interval);
      continue;
    }
    follow_bitrate(c, *encoder);

    auto frame = next_frame_blocking(c.runtime, c.capture);
    if (!frame) {
      c.perf->set_queue_depth(0);
      report_blocking(c);
      sleep_until_next(start, interval);
      continue;
    }
    c.perf->count_captured();
    auto packets = encode::submit_encoder_frame(*encoder, frame->rgba);
    if (!packets.ok()) {
      VIMO_WARN(kLogTarget, "encode failed", log::error_field(packets.error()));
      c.perf->count_dropped();
      c.perf->set_queue_depth(0);
      report_blocking(c);
      sleep_until_next(start, interval);
      continue;
    }
    c.perf->count_encoded();
    for (auto& packet : packets.value()) {
      if (!c.packets.is_open()) return;
      c.queued->fetch_add(1);
      auto refused = c.packets.try_send(std::move(packet));
      if (refused.ok()) continue;
      c.queued->fetch_sub(1);
      if (!c.packets.is_open()) return;
      c.perf->count_dropped();  // this frame's remaining packets go too
      break;
    }
    sleep_until_next(start, interval);
  }
}

Task<Status> run_webrtc_encode_loop(boost::asio::thread_pool& blocking, WebRtcSession session, std::string device_id,
                                    std::string session_id, AgentSender sender,
                                    WatchReceiver<std::uint32_t> display_selection, EncodeLoopOptions options) {
  auto [closed_tx, closed_rx] = make_watch<bool>(false);
  WatchReceiver<bool> own_closed = closed_rx;
  register_peer_state_handler(session.peer_connection, std::move(closed_tx), sender, device_id, session_id);

  auto open = [&] { return platform::open_screen_capture(options.backend, options.capture); };
  platform::ScreenCapture capture = co_await spawn_blocking(blocking, open);
  const std::vector<DisplayInfo> displays = capture.displays();
  if (displays.empty()) {
    std::string text = "no displays available for capture";
    if (capture.error()) text += ": " + *capture.error();
    co_return error_from_message(std::move(text));
  }
  {
    AgentMessage message = agent::RemoteDesktopDisplays{device_id, session_id, displays, Envelope::now()};
    (void)co_await sender.send(std::move(message));
  }
  // The captured display is the capture's current one (the first entry when it names none).
  const DisplayInfo* captured = &displays.front();
  if (const auto current = capture.current_display()) {
    for (const auto& d : displays)
      if (d.id == *current) captured = &d;
  }
  const EncodeSize capture_size{captured->width, captured->height};
  const EncodeSize size = encode_size(capture_size.width, capture_size.height, session.width, session.height);
  VIMO_INFO(kLogTarget, "starting WebRTC encode loop", log::disp("self.codec", codec_variant_name(session.codec)),
            log::dbg("width", size.width), log::dbg("height", size.height));

  auto [packets_tx, packets_rx] = make_queue<encode::EncodedPacket>(kPacketQueueCapacity);
  auto stop = std::make_shared<std::atomic<bool>>(false);
  auto queued = std::make_shared<std::atomic<std::size_t>>(0);
  auto perf = options.perf ? options.perf : PerfMeter::create();
  {
    auto executor = co_await boost::asio::this_coro::executor;
    Task<void> watcher = watch_peer_closed(closed_rx, stop);
    boost::asio::co_spawn(executor, std::move(watcher), boost::asio::detached);
  }

  // The thread's end, whichever way it goes.
  auto [done_tx, done_rx] = make_watch<bool>(false);
  auto thread_done = std::make_shared<WatchSender<bool>>(std::move(done_tx));
  auto panic = std::make_shared<std::optional<std::string>>();
  auto runtime = co_await boost::asio::this_coro::executor;
  auto context = std::make_shared<WebRtcCaptureContext>(WebRtcCaptureContext{
      std::move(capture), std::move(display_selection), stop, std::move(packets_tx), queued, perf,
      session.bitrate_state, sender, device_id, session_id, capture_size, size, session.fps,
      EncodeSize{session.width, session.height}, size, session.codec, runtime, options.open_encoder});
  boost::asio::post(blocking, [context, thread_done, panic]() mutable {
    try {
      run_webrtc_capture(std::move(*context));
    } catch (...) {
      *panic = panic_payload_text(std::current_exception());
    }
    context.reset();  // the capture, the encoder and the packet sender go with it
    thread_done->send(true);
  });

  Status outcome;
  for (;;) {
    Task<bool> closed = own_closed.changed();
    Task<std::optional<encode::EncodedPacket>> next = packets_rx.receive();
    auto got = co_await select_either(closed, next);
    if (got.index == 0) {
      VIMO_INFO(kLogTarget, "peer connection closed, exiting encode loop");
      break;
    }
    if (!got.second || !*got.second) break;  // the thread has ended
    encode::EncodedPacket packet = std::move(**got.second);
    queued->fetch_sub(1);
    Task<Status> write = session.video_track->write_sample(packet.data, frame_interval(session.fps));
    Status written = co_await std::move(write);
    perf->set_queue_depth(static_cast<std::uint32_t>(packets_rx.size()));
    if (!written.ok()) {
      perf->count_dropped();
      co_await report(*perf, sender, device_id, session_id);
      outcome = std::move(written).error().context("writing sample to video track");
      break;
    }
    perf->count_sent();
    co_await report(*perf, sender, device_id, session_id);
  }

  // Ending: the thread stops at its next round or send, whichever way the loop ended.
  stop->store(true, std::memory_order_release);
  packets_rx.reset();
  if (outcome.ok()) {
    while (!done_rx.borrow()) {
      if (!co_await done_rx.changed()) break;
    }
    if (*panic) {
      VIMO_ERROR(kLogTarget, "WebRTC encode thread panicked", log::dbg("session_id", session_id),
                 log::dbg("message", **panic));
    }
  }
  co_return outcome;
}

}  // namespace vimo::webrtc
