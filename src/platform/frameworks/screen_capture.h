// The ScreenCaptureKit calls the agent makes, with the CoreMedia and CoreVideo types of the
// frames it delivers: the shareable content (SCShareableContent), one stream per display
// (SCStream with its configuration and screen output) and the pixel buffers of its samples.
//
// This host's stand-in takes the displays from the simulated Mac (displays.h). Without the
// Screen Recording grant (`screen_recording` in the stand-in directory's tcc.json) the content
// request fails as ScreenCaptureKit's does. Completion handlers run on a thread of the stand-in's
// own; a stream delivers its frames from a delivery thread of its own, at the display's rate and
// at most one per minimum frame interval, until the stream is released. A display whose delivery
// is "on_request" instead delivers one frame for each one handed out (standin::hand_out_frames in
// displays_standin.h), so that a test decides when the next frame comes and no frame is lost to a
// slow reader.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "src/base/error.h"

namespace vimo::frameworks::sck {

// SCDisplay.
struct Display {
  std::uint32_t display_id = 0;
  std::uint32_t width = 0;  // as ScreenCaptureKit reports it
  std::uint32_t height = 0;
};

// SCShareableContent (only its displays).
struct ShareableContent {
  std::vector<Display> displays;
};

// An NSError, as far as the agent reads it.
struct Error {
  std::string localized_description;
  std::string domain;
  std::int64_t code = 0;
};

// getShareableContentWithCompletionHandler: the handler gets the content or an error (or, as
// the framework may, neither), at most once; it may also never be called.
using ShareableContentHandler = std::function<void(std::shared_ptr<const ShareableContent>, std::optional<Error>)>;
void get_shareable_content(ShareableContentHandler completion);

// CMTime, as CMTimeMake makes it.
struct CmTime {
  std::int64_t value = 0;
  std::int32_t timescale = 0;
};

inline constexpr std::uint32_t kPixelFormatBgra = 0x42475241;  // 'BGRA'

// SCStreamConfiguration.
struct StreamConfiguration {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::uint32_t pixel_format = 0;
  bool shows_cursor = true;
  std::int32_t queue_depth = 8;
  CmTime minimum_frame_interval;
};

inline constexpr std::uint32_t kLockReadOnly = 1;  // kCVPixelBufferLock_ReadOnly

// CVPixelBuffer: the base address is readable between a successful lock and its unlock.
class PixelBuffer {
 public:
  virtual ~PixelBuffer() = default;
  // 0 on success, a CVReturn code otherwise.
  virtual std::int32_t lock_base_address(std::uint32_t flags) = 0;
  virtual std::int32_t unlock_base_address(std::uint32_t flags) = 0;
  virtual std::size_t width() const = 0;
  virtual std::size_t height() const = 0;
  virtual std::size_t bytes_per_row() const = 0;
  // Null unless locked.
  virtual const void* base_address() const = 0;
};

// CMSampleBuffer: CMSampleBufferGetImageBuffer gives its pixel buffer, when it has one.
struct SampleBuffer {
  std::shared_ptr<PixelBuffer> image_buffer;
};

enum class OutputType : std::int32_t { Screen = 0, Audio = 1 };

// The SCStreamOutput protocol: called on the framework's delivery thread.
class StreamOutput {
 public:
  virtual ~StreamOutput() = default;
  virtual void did_output_sample_buffer(const SampleBuffer& sample, OutputType type) = 0;
};

// SCStream over a content filter for one whole display with no window excluded. Releasing the
// stream ends its capture (no frame is delivered once the destructor has returned).
class Stream {
 public:
  static std::unique_ptr<Stream> create(const Display& display, const StreamConfiguration& configuration);
  virtual ~Stream() = default;

  // addStreamOutput:type:sampleHandlerQueue:error: with no queue (the framework's own).
  virtual std::optional<Error> add_stream_output(std::shared_ptr<StreamOutput> output, OutputType type) = 0;

  // startCaptureWithCompletionHandler: the handler gets no error on success; it may also never
  // be called.
  virtual void start_capture(std::function<void(std::optional<Error>)> completion) = 0;
};

}  // namespace vimo::frameworks::sck
