// The video encoder: an FFmpeg encoder picked by name for a codec kind, opened with low-latency
// settings, fed tightly packed RGBA frames that it converts to YUV 4:2:0 at the encode size.
//
// A `VideoEncoder` is used by one thread at a time (it may move between calls). Nothing is
// reconfigured in place: a new size or bitrate opens a fresh encoder by the same name, whose first
// frame is again a forced key frame. None of the failures is logged here; callers log them.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "shared/json/describe.h"
#include "shared/records/remote_desktop.h"
#include "src/base/error.h"

namespace vimo::encode {

// The parameters of one encoder.
struct EncoderConfig {
  VideoCodec codec = VideoCodec::H264Software;
  std::uint32_t width = 0;  // encode size
  std::uint32_t height = 0;
  std::uint32_t capture_width = 0;  // size of the RGBA frames that will be submitted
  std::uint32_t capture_height = 0;
  std::uint32_t fps = 0;
  std::uint32_t bitrate_kbps = 0;

  friend bool operator==(const EncoderConfig&, const EncoderConfig&) = default;
};

// The diagnostic text form lists the members in declaration order.
constexpr auto text_record(const EncoderConfig*) {
  using namespace json;
  using C = EncoderConfig;
  return record<C>("EncoderConfig", required("codec", &C::codec), required("width", &C::width),
                   required("height", &C::height), required("capture_width", &C::capture_width),
                   required("capture_height", &C::capture_height), required("fps", &C::fps),
                   required("bitrate_kbps", &C::bitrate_kbps));
}

// One packet the encoder handed out.
struct EncodedPacket {
  std::vector<std::uint8_t> data;  // copied out of FFmpeg's buffer
  std::int64_t pts = 0;            // counted in frames; 0 when the encoder gives none
  std::uint32_t width = 0;         // the encoder's encode size
  std::uint32_t height = 0;
  bool is_keyframe = false;
  bool is_config = false;  // a decoder-configuration record; this encoder never makes one
};

// The encoder names tried for a codec kind, in order.
std::span<const std::string_view> encoder_candidates(VideoCodec codec);

class VideoEncoder {
 public:
  VideoEncoder(VideoEncoder&&) noexcept;
  VideoEncoder& operator=(VideoEncoder&&) noexcept;
  ~VideoEncoder();

  // The FFmpeg encoder name it was opened with.
  const std::string& name() const;
  const EncoderConfig& config() const;

  struct State;

 private:
  explicit VideoEncoder(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;

  friend Result<VideoEncoder> open_video_encoder(const EncoderConfig& config, std::string_view name);
  friend Result<std::vector<EncodedPacket>> submit_encoder_frame(VideoEncoder& encoder,
                                                                 std::span<const std::uint8_t> rgba);
  friend Result<std::vector<EncodedPacket>> receive_encoder_packets(VideoEncoder& encoder);
  friend void drain_encoder(VideoEncoder& encoder);
  friend Status set_encode_size(VideoEncoder& encoder, std::uint32_t width, std::uint32_t height);
  friend Status set_bitrate(VideoEncoder& encoder, std::uint32_t kbps);
};

// Validates the dimensions, then opens the first candidate of the codec kind that opens.
Result<VideoEncoder> open_encoder_for_codec(const EncoderConfig& config);
// The same with the candidates given, in order (the codec kind still names the failure).
Result<VideoEncoder> open_encoder_for_codec(const EncoderConfig& config, std::span<const std::string_view> candidates);
// Opens exactly the named encoder.
Result<VideoEncoder> open_video_encoder(const EncoderConfig& config, std::string_view name);

// Converts and encodes one frame of capture_width × capture_height × 4 RGBA bytes and returns
// every packet the encoder has ready (possibly none). The first frame after an open is a key
// frame.
Result<std::vector<EncodedPacket>> submit_encoder_frame(VideoEncoder& encoder, std::span<const std::uint8_t> rgba);
// Every packet the encoder has ready.
Result<std::vector<EncodedPacket>> receive_encoder_packets(VideoEncoder& encoder);
// Signals the end of the stream and drops what the encoder still hands out; a drained encoder
// accepts no further frame.
void drain_encoder(VideoEncoder& encoder);

// The threads an encoder's colour conversion runs on: the cores this process may run on, at most
// eight. The conversion's own threads (one fewer, the encoding thread takes a slice too) come
// with an encoder's first frame and go with the encoder.
unsigned conversion_threads();

// Converts one frame as `submit_encoder_frame` does (capture size to encode size, YUV 4:2:0) on
// `threads` threads, and returns the Y, U and V planes one after the other, rows tightly packed.
Result<std::vector<std::uint8_t>> convert_frame(const EncoderConfig& config, std::span<const std::uint8_t> rgba,
                                                unsigned threads);

// Replace the encoder by one opened by the same name with the new encode size (each value made
// even and at least 2; the current size does nothing) or bitrate (not 0). A failed reopen leaves
// the drained encoder in place, so every further frame fails until a later change succeeds.
Status set_encode_size(VideoEncoder& encoder, std::uint32_t width, std::uint32_t height);
Status set_bitrate(VideoEncoder& encoder, std::uint32_t kbps);

}  // namespace vimo::encode
