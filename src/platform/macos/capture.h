// Screen capture of one display through ScreenCaptureKit: a stream on the main display (on a
// headless virtual display when the Mac has none), its frames converted to tightly packed RGBA
// and kept newest-only in a LatestFrameSlot, from which the pipeline takes them.
//
//   auto capture = open_screen_capture(LinuxCaptureBackend::Auto);   // blocks; call off the runtime
//   if (capture.displays().empty()) report("no displays available for capture", capture.error());
//   auto frame = co_await capture.next_frame();                       // none after 1 s without one
//
// Opening never fails outright: an unavailable capture has no displays and an `error` text. One
// thread (or task) at a time uses a capture.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "shared/records/remote_desktop.h"
#include "src/base/error.h"
#include "src/base/runtime.h"
#include "src/platform/frameworks/screen_capture.h"
#include "src/platform/macos/frame_slot.h"
#include "src/platform/macos/shareable_content.h"
#include "src/platform/macos/virtual_display.h"
#include "src/platform/macos_version.h"

namespace vimo::platform {

inline constexpr std::string_view kNoDisplayText =
    "macOS has no active displays to capture (lid closed with no external monitor, and a headless virtual display "
    "could not be created). Keep the Mac on AC power, attach a monitor or HDMI dummy plug, or open the lid, then "
    "reconnect.";

// The waits, with their defaults; tests shorten them.
struct CaptureTimings {
  std::chrono::milliseconds framework_wait = kScreenCaptureKitWait;        // each ScreenCaptureKit request
  std::chrono::milliseconds settle = std::chrono::milliseconds(250);       // after making a virtual display
  std::chrono::milliseconds frame_wait = std::chrono::milliseconds(1000);  // next_frame on a stream
  std::chrono::milliseconds idle_wait = std::chrono::milliseconds(33);     // next_frame without one
};

struct CaptureOptions {
  CaptureTimings timings;
  std::filesystem::path sw_vers = kSwVersPath;
};

// The running capture of one display: stream, its output and slot, released together (releasing
// the stream is how its capture ends).
struct DisplayStream {
  std::shared_ptr<LatestFrameSlot> slot;
  std::shared_ptr<frameworks::sck::StreamOutput> output;
  std::unique_ptr<frameworks::sck::Stream> stream;
  ~DisplayStream() { stream.reset(); }  // the stream goes first: no delivery after this
  DisplayStream() = default;
  DisplayStream(DisplayStream&&) = default;
  DisplayStream& operator=(DisplayStream&&) = default;
};

class ScreenCapture {
 public:
  ScreenCapture(ScreenCapture&&) = default;
  ScreenCapture& operator=(ScreenCapture&&) = default;

  // Steps: the version gate, the shareable-content probe, a virtual display and a second probe
  // when there is no display, then a stream on the main display (else the first). Blocks the
  // calling thread for the framework requests and the settle pause.
  static ScreenCapture open(CaptureOptions options = {});

  // The shareable displays seen when the current stream started (empty when unavailable).
  const std::vector<DisplayInfo>& displays() const { return displays_; }
  // Why capture is unavailable; none while a stream runs.
  const std::optional<std::string>& error() const { return error_; }
  std::optional<std::uint32_t> current_display() const { return current_display_; }
  // The virtual display the probe made, kept as long as the capture.
  const std::optional<VirtualDisplay>& virtual_display() const { return virtual_display_; }

  // The newest frame not yet taken, waiting up to the frame wait for one; none then. Without a
  // stream: none after the idle wait.
  Task<std::optional<CapturedFrame>> next_frame();

  // Moves the stream to another display: true when switched; false when already on it or when no
  // shareable display has the id; an error when the probe or the new stream fails, leaving the
  // old stream running. Blocks the calling thread for the framework requests.
  Result<bool> select_capture_display(std::uint32_t display_id);

 private:
  explicit ScreenCapture(CaptureOptions options) : options_(std::move(options)) {}
  void make_unavailable(std::string error);

  CaptureOptions options_;
  std::vector<DisplayInfo> displays_;
  std::optional<std::string> error_;
  std::optional<std::uint32_t> current_display_;
  std::unique_ptr<DisplayStream> stream_;
  std::optional<VirtualDisplay> virtual_display_;
};

// The capture backend of a session request. The selector chooses among Linux backends; on the
// Mac it is accepted and ignored.
ScreenCapture open_screen_capture(LinuxCaptureBackend backend, CaptureOptions options = {});

// Starts a stream of the display at its ScreenCaptureKit size (BGRA, no cursor, queue depth 3,
// at most 60 frames per second); blocks up to the wait for the start's completion.
Result<std::unique_ptr<DisplayStream>> start_display_stream(const frameworks::sck::Display& display,
                                                            const DisplayInfo& info,
                                                            std::chrono::milliseconds wait = kScreenCaptureKitWait);

// What the stream output does with each sample: a screen sample with a pixel buffer of non-zero
// size becomes an RGBA frame (the padding at the end of each row skipped) stored in the slot;
// anything else stores nothing.
void on_sample_buffer(LatestFrameSlot& slot, const frameworks::sck::SampleBuffer& sample,
                      frameworks::sck::OutputType type);

}  // namespace vimo::platform
