#include "src/platform/macos/capture.h"

#include <bit>
#include <cstring>
#include <thread>
#include <utility>
#include <variant>

#include <fmt/format.h>

#include "src/base/async_sync.h"
#include "src/base/oneshot.h"
#include "src/logging/logging.h"
#include "src/platform/frameworks/displays.h"
#include "src/platform/macos/displays.h"
#include "src/platform/macos/permissions.h"
#include "src/platform/macos/pixel_swap.h"

namespace vimo::platform {
namespace {

constexpr std::string_view kLogTarget = "vimo_agent::platform::macos";

namespace sck = frameworks::sck;

// The stream's screen output: hands each sample to the slot it shares with the capture.
class FrameOutput final : public sck::StreamOutput {
 public:
  explicit FrameOutput(std::shared_ptr<LatestFrameSlot> slot) : slot_(std::move(slot)) {}
  void did_output_sample_buffer(const sck::SampleBuffer& sample, sck::OutputType type) override {
    on_sample_buffer(*slot_, sample, type);
  }

 private:
  std::shared_ptr<LatestFrameSlot> slot_;
};

std::string error_text(const sck::Error& e) {
  return fmt::format("Error Domain={} Code={} \"{}\"", e.domain, e.code, e.localized_description);
}

// The display object to capture: the main display when shareable, else the first.
const sck::Display& pick_display(const sck::ShareableContent& content) {
  const std::uint32_t main = frameworks::cg_main_display_id();
  for (const auto& d : content.displays) {
    if (d.display_id == main) return d;
  }
  return content.displays.front();
}

// Sleeps the whole pause, also when a signal interrupts the sleep.
void settle(std::chrono::milliseconds pause) {
  const auto until = std::chrono::steady_clock::now() + pause;
  while (std::chrono::steady_clock::now() < until) std::this_thread::sleep_until(until);
}

}  // namespace

void on_sample_buffer(LatestFrameSlot& slot, const sck::SampleBuffer& sample, sck::OutputType type) {
  if (type != sck::OutputType::Screen) return;
  // The shared pointer keeps the pixel buffer for the duration of the call.
  std::shared_ptr<sck::PixelBuffer> image = sample.image_buffer;
  if (!image) return;
  if (image->lock_base_address(sck::kLockReadOnly) != 0) return;
  const auto width = static_cast<std::uint32_t>(image->width());
  const auto height = static_cast<std::uint32_t>(image->height());
  const std::size_t stride = image->bytes_per_row();
  const auto* base = static_cast<const std::uint8_t*>(image->base_address());
  if (width == 0 || height == 0 || base == nullptr || stride < std::size_t{width} * 4) {
    image->unlock_base_address(sck::kLockReadOnly);
    return;
  }
  CapturedFrame frame;
  frame.width = width;
  frame.height = height;
  const std::size_t row = std::size_t{width} * 4;
  frame.rgba = slot.frame_bytes(row * height);
  std::uint8_t* out = frame.rgba.data();
  if (stride == row) {
    bgra_to_rgba(base, out, std::size_t{width} * height);
  } else {
    // The source stride is the buffer's bytes per row; only width × 4 of them are pixels.
    for (std::uint32_t y = 0; y < height; ++y) bgra_to_rgba(base + std::size_t{y} * stride, out + y * row, width);
  }
  frame.captured_at = std::chrono::system_clock::now();
  image->unlock_base_address(sck::kLockReadOnly);
  slot.store(std::move(frame));
}

Result<std::unique_ptr<DisplayStream>> start_display_stream(const sck::Display& display, const DisplayInfo& info,
                                                            std::chrono::milliseconds wait) {
  sck::StreamConfiguration configuration;
  configuration.width = info.width;
  configuration.height = info.height;
  configuration.pixel_format = sck::kPixelFormatBgra;
  configuration.shows_cursor = false;
  configuration.queue_depth = 3;
  configuration.minimum_frame_interval = sck::CmTime{1, 60};

  auto made = std::make_unique<DisplayStream>();
  made->slot = std::make_shared<LatestFrameSlot>();
  made->output = std::make_shared<FrameOutput>(made->slot);
  made->stream = sck::Stream::create(display, configuration);
  if (auto failed = made->stream->add_stream_output(made->output, sck::OutputType::Screen)) {
    return error_fmt("addStreamOutput:type:sampleHandlerQueue:error: {}", error_text(*failed));
  }
  using Outcome = std::optional<std::string>;  // the start's error description, if any
  auto [tx, rx] = make_oneshot<Outcome>();
  SharedOneshotSender<Outcome> sender(std::move(tx));
  made->stream->start_capture([sender = std::move(sender)](std::optional<sck::Error> error) {
    sender.send(error ? Outcome(error->localized_description) : Outcome());
  });
  auto got = rx.receive_blocking_until(std::chrono::steady_clock::now() + wait);
  auto* outcome = std::get_if<Outcome>(&got);
  if (outcome == nullptr) return error_from_message("startCaptureWithCompletionHandler did not respond within 5s");
  if (*outcome) return error_fmt("startCapture failed: {}", **outcome);
  return made;
}

void ScreenCapture::make_unavailable(std::string error) {
  stream_.reset();
  current_display_.reset();
  displays_.clear();
  virtual_display_.reset();
  error_ = std::move(error);
}

ScreenCapture ScreenCapture::open(CaptureOptions options) {
  ScreenCapture capture(std::move(options));
  const auto& timings = capture.options_.timings;
  if (!supports_screen_capture(macos_product_version(capture.options_.sw_vers))) {
    VIMO_WARN(kLogTarget, kScreenCaptureVersionText);
    capture.make_unavailable(std::string(kScreenCaptureVersionText));
    return capture;
  }
  auto content = fetch_shareable_content(timings.framework_wait);
  if (!content.ok()) {
    VIMO_WARN(kLogTarget, "ScreenCaptureKit shareable-content probe failed",
              log::disp("reason", content.error().plain_text()));
    capture.make_unavailable(std::string(kScreenRecordingText));
    return capture;
  }
  if ((*content)->displays.empty()) {
    VIMO_WARN(kLogTarget, "SCShareableContent reported zero displays; ensuring headless virtual display");
    capture.virtual_display_ = create_headless_virtual_display();
    if (capture.virtual_display_) settle(timings.settle);
    content = fetch_shareable_content(timings.framework_wait);
    if (!content.ok()) {
      VIMO_WARN(kLogTarget, "ScreenCaptureKit shareable-content probe failed after virtual display",
                log::disp("reason", content.error().plain_text()));
      capture.make_unavailable(std::string(kNoDisplayText));
      return capture;
    }
    if ((*content)->displays.empty()) {
      VIMO_WARN(kLogTarget, "SCShareableContent still reported zero displays after virtual display");
      capture.make_unavailable(std::string(kNoDisplayText));
      return capture;
    }
  }
  const auto& chosen = pick_display(**content);
  const DisplayInfo info = display_info(chosen, chosen.display_id);
  auto stream = start_display_stream(chosen, info, timings.framework_wait);
  if (!stream.ok()) {
    std::string text = fmt::format("ScreenCaptureKit failed to start: {}", stream.error().plain_text());
    VIMO_WARN(kLogTarget, text);
    capture.make_unavailable(std::move(text));
    return capture;
  }
  capture.displays_ = shareable_display_infos(**content);
  capture.current_display_ = info.id;
  capture.stream_ = std::move(*stream);
  capture.error_.reset();
  return capture;
}

ScreenCapture open_screen_capture(LinuxCaptureBackend backend, CaptureOptions options) {
  (void)backend;
  return ScreenCapture::open(std::move(options));
}

Task<std::optional<CapturedFrame>> ScreenCapture::next_frame() {
  if (!stream_) {
    co_await sleep_for(options_.timings.idle_wait);
    co_return std::nullopt;
  }
  std::shared_ptr<LatestFrameSlot> slot = stream_->slot;
  const auto deadline = std::chrono::steady_clock::now() + options_.timings.frame_wait;
  for (;;) {
    // A frame stored between this take and the wait leaves the notifier's permit: not missed.
    if (auto frame = slot->take()) co_return frame;
    if (!co_await slot->ready().wait_until(deadline)) co_return std::nullopt;
  }
}

Result<bool> ScreenCapture::select_capture_display(std::uint32_t display_id) {
  if (current_display_ == display_id) return false;
  VIMO_TRY(auto content, fetch_shareable_content(options_.timings.framework_wait));
  const sck::Display* found = nullptr;
  for (const auto& d : content->displays) {
    if (d.display_id == display_id) {
      found = &d;
      break;
    }
  }
  if (found == nullptr) return false;
  const DisplayInfo info = display_info(*found, display_id);
  VIMO_TRY(auto stream, start_display_stream(*found, info, options_.timings.framework_wait));
  stream_ = std::move(stream);
  current_display_ = display_id;
  displays_ = shareable_display_infos(*content);
  error_.reset();
  return true;
}

}  // namespace vimo::platform
