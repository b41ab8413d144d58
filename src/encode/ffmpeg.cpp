#include "src/encode/ffmpeg.h"

#include <sched.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <optional>
#include <utility>

#include <fmt/format.h>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/dict.h>
#include <libavutil/error.h>
#include <libavutil/frame.h>
#include <libavutil/opt.h>
#include <libswscale/swscale.h>
}

#include "shared/records/text_form.h"
#include "src/encode/ffmpeg_log_bridge.h"

namespace vimo::encode {
namespace {

using namespace std::string_view_literals;

constexpr std::array kH264Software = {"libx264"sv};
constexpr std::array kH264Hardware = {"h264_videotoolbox"sv, "libx264"sv};
constexpr std::array kH265Hardware = {"hevc_nvenc"sv, "hevc_qsv"sv, "hevc_amf"sv, "hevc_vaapi"sv, "libx265"sv};
constexpr std::array kVp9 = {"libvpx-vp9"sv};
constexpr std::array kAv1 = {"av1_nvenc"sv, "av1_qsv"sv, "av1_vaapi"sv, "libaom-av1"sv};

// The bilinear scaling method of libswscale.
constexpr int kScaleFlags = SWS_BILINEAR;
// Alignment of every frame buffer the encoder allocates.
constexpr int kBufferAlignment = 32;
// Alignment of start and rows at which the converter reads a frame in place.
constexpr std::uintptr_t kDirectAlignment = 16;
// The most threads one conversion uses: a 4K frame in eight slices takes about a millisecond,
// and more slices cost more in hand-offs than they save.
constexpr unsigned kMaxConversionThreads = 8;

struct ContextFree {
  void operator()(AVCodecContext* c) const { avcodec_free_context(&c); }
};
struct FrameFree {
  void operator()(AVFrame* f) const { av_frame_free(&f); }
};
struct PacketFree {
  void operator()(AVPacket* p) const { av_packet_free(&p); }
};
struct ScalerFree {
  void operator()(SwsContext* s) const { sws_freeContext(s); }
};
struct DictFree {
  void operator()(AVDictionary* d) const { av_dict_free(&d); }
};

using ContextPtr = std::unique_ptr<AVCodecContext, ContextFree>;
using FramePtr = std::unique_ptr<AVFrame, FrameFree>;
using PacketPtr = std::unique_ptr<AVPacket, PacketFree>;
using ScalerPtr = std::unique_ptr<SwsContext, ScalerFree>;
struct BufferFree {
  void operator()(AVBufferRef* b) const { av_buffer_unref(&b); }
};

// FFmpeg's own text for an error code.
AgentError ffmpeg_error(int code) {
  char text[AV_ERROR_MAX_STRING_SIZE] = {};
  if (av_strerror(code, text, sizeof text) < 0) {
    return error_fmt("FFmpeg error {}", code);
  }
  return error_from_message(text);
}

using Option = std::pair<const char*, const char*>;

// The options of an encoder, chosen by its name, in the order they are set.
std::vector<Option> encoder_options(std::string_view name, VideoCodec codec) {
  if (name == "libx264") {
    return {{"preset", "ultrafast"}, {"tune", "zerolatency"},
            {"rc-lookahead", "0"},   {"sync-lookahead", "0"},
            {"threads", "auto"},     {"x264-params", "repeat-headers=1:keyint=15:min-keyint=15:scenecut=0"},
            {"profile", "baseline"}};
  }
  if (name == "libx265") {
    // With its threads left to itself x265 encodes several frames at once and hands each out
    // frames later; one frame thread keeps the output in step with the input.
    return {{"preset", "ultrafast"}, {"tune", "zerolatency"},
            {"rc-lookahead", "0"},   {"sync-lookahead", "0"},
            {"threads", "auto"},     {"x265-params", "keyint=15:min-keyint=15:bframes=0:cfr=1:frame-threads=1"}};
  }
  if (name == "h264_videotoolbox") {
    return {{"allow_sw", "0"}, {"realtime", "1"}, {"prio_speed", "1"}, {"profile", "baseline"}};
  }
  if (name == "hevc_nvenc") return {{"preset", "p1"}, {"tune", "ull"}, {"rc", "cbr"}, {"zerolatency", "1"}};
  if (name == "hevc_qsv") return {{"preset", "veryfast"}, {"low_delay_brc", "1"}};
  if (name == "hevc_amf") return {{"usage", "ultralowlatency"}, {"quality", "speed"}};
  if (name == "hevc_vaapi") return {{"rc_mode", "CBR"}};
  switch (codec) {
    // Both libraries hold frames back for look-ahead unless told not to; a frame held back comes
    // late and is lost when the encoder is drained for a change.
    case VideoCodec::Vp9:
      return {{"deadline", "realtime"}, {"cpu-used", "8"}, {"lag-in-frames", "0"}};
    case VideoCodec::Av1:
      return {{"cpu-used", "8"}, {"lag-in-frames", "0"}};
    default:
      return {};
  }
}

// Converts tightly packed RGBA frames of the capture size to YUV 4:2:0 at the encode size, in
// slices on `threads` threads (the caller's among them: threads - 1 of the converter's own, which
// live as long as it does).
class Converter {
 public:
  static Result<Converter> create(const EncoderConfig& config, unsigned threads) {
    ScalerPtr scaler(sws_alloc_context());
    FramePtr input(av_frame_alloc());
    FramePtr source(av_frame_alloc());
    if (!scaler || !input || !source) return ffmpeg_error(AVERROR(ENOMEM));
    const std::pair<const char*, std::int64_t> settings[] = {
        {"srcw", config.capture_width},  {"srch", config.capture_height},
        {"src_format", AV_PIX_FMT_RGBA}, {"dstw", config.width},
        {"dsth", config.height},         {"dst_format", AV_PIX_FMT_YUV420P},
        {"sws_flags", kScaleFlags},      {"threads", std::max(threads, 1U)},
    };
    for (const auto& [key, value] : settings) {
      if (av_opt_set_int(scaler.get(), key, value, 0) < 0) return ffmpeg_error(AVERROR_INVALIDDATA);
    }
    if (sws_init_context(scaler.get(), nullptr, nullptr) < 0) return ffmpeg_error(AVERROR_INVALIDDATA);
    input->format = AV_PIX_FMT_RGBA;
    input->width = static_cast<int>(config.capture_width);
    input->height = static_cast<int>(config.capture_height);
    if (int rc = av_frame_get_buffer(input.get(), kBufferAlignment); rc < 0) return ffmpeg_error(rc);
    return Converter(std::move(scaler), std::move(input), std::move(source));
  }

  // Converts one frame of exactly capture width × height × 4 bytes into `output`, which holds
  // writable planes of the encode size.
  Status convert(std::span<const std::uint8_t> rgba, AVFrame& output) {
    const auto width = static_cast<std::uint64_t>(input_->width);
    const auto height = static_cast<std::uint64_t>(input_->height);
    const std::uint64_t row_bytes = width * 4;
    const auto line_size = static_cast<std::uint64_t>(std::max(input_->linesize[0], 0));
    if (line_size * height < row_bytes * height) {
      return error_fmt("input frame plane too small: got {}, need {}", line_size * height, row_bytes * height);
    }
    // The converter reads whole vectors: a frame whose start and rows are 16-byte aligned is read
    // where it is; any other is copied first, row by row, into the input plane, whose lines are
    // padded to the alignment.
    const AVFrame* source = input_.get();
    if (reinterpret_cast<std::uintptr_t>(rgba.data()) % kDirectAlignment == 0 && row_bytes % kDirectAlignment == 0) {
      // The caller's bytes, lent for this call only: the converter reads them and lets go.
      std::unique_ptr<AVBufferRef, BufferFree> lent(av_buffer_create(
          const_cast<std::uint8_t*>(rgba.data()), rgba.size(), [](void*, std::uint8_t*) {}, nullptr,
          AV_BUFFER_FLAG_READONLY));
      if (!lent) return ffmpeg_error(AVERROR(ENOMEM));
      source_->format = AV_PIX_FMT_RGBA;
      source_->width = input_->width;
      source_->height = input_->height;
      source_->data[0] = const_cast<std::uint8_t*>(rgba.data());
      source_->linesize[0] = static_cast<int>(row_bytes);
      source_->buf[0] = lent.release();
      source = source_.get();
    } else {
      // At an odd width the converter pairs the last pixel of a row for its chroma with the one
      // after it: that one repeats the row's last, so the edge keeps its own colour instead of
      // taking whatever the line's padding holds.
      const bool repeat_last = line_size >= row_bytes + 4 && width > 0;
      for (std::uint64_t y = 0; y < height; ++y) {
        std::uint8_t* line = input_->data[0] + y * line_size;
        std::memcpy(line, rgba.data() + y * row_bytes, row_bytes);
        if (repeat_last) std::memcpy(line + row_bytes, line + row_bytes - 4, 4);
      }
    }
    const int scaled = sws_scale_frame(scaler_.get(), &output, source);
    av_frame_unref(source_.get());
    if (scaled < 0) return ffmpeg_error(scaled);
    return {};
  }

 private:
  Converter(ScalerPtr scaler, FramePtr input, FramePtr source)
      : scaler_(std::move(scaler)), input_(std::move(input)), source_(std::move(source)) {}

  ScalerPtr scaler_;
  FramePtr input_;   // rgba at the capture size with aligned lines, for frames not read in place
  FramePtr source_;  // the frame handed to the converter when it reads the caller's bytes
};

std::uint32_t even_at_least_two(std::uint32_t value) { return std::max<std::uint32_t>(value, 2) & ~1U; }

}  // namespace

struct VideoEncoder::State {
  std::string name;
  EncoderConfig config;
  ContextPtr context;
  FramePtr output;                     // yuv420p at the encode size
  std::optional<Converter> converter;  // from the first frame on
  PacketPtr packet;
  std::int64_t frames = 0;  // frames submitted since the open
};

VideoEncoder::VideoEncoder(std::unique_ptr<State> state) : state_(std::move(state)) {}
VideoEncoder::VideoEncoder(VideoEncoder&&) noexcept = default;
VideoEncoder& VideoEncoder::operator=(VideoEncoder&&) noexcept = default;
VideoEncoder::~VideoEncoder() = default;

const std::string& VideoEncoder::name() const { return state_->name; }
const EncoderConfig& VideoEncoder::config() const { return state_->config; }

std::span<const std::string_view> encoder_candidates(VideoCodec codec) {
  switch (codec) {
    case VideoCodec::H264Software:
      return kH264Software;
    case VideoCodec::H264Hardware:
      return kH264Hardware;
    case VideoCodec::H265Hardware:
      return kH265Hardware;
    case VideoCodec::Vp9:
      return kVp9;
    case VideoCodec::Av1:
      return kAv1;
  }
  return {};
}

unsigned conversion_threads() {
  cpu_set_t usable;
  CPU_ZERO(&usable);
  if (::sched_getaffinity(0, sizeof usable, &usable) != 0) return 1;
  return std::clamp(static_cast<unsigned>(CPU_COUNT(&usable)), 1U, kMaxConversionThreads);
}

Result<std::vector<std::uint8_t>> convert_frame(const EncoderConfig& config, std::span<const std::uint8_t> rgba,
                                                unsigned threads) {
  const std::uint64_t expected = std::uint64_t{config.capture_width} * config.capture_height * 4;
  if (config.width == 0 || config.height == 0 || expected == 0) {
    return error_fmt("invalid encoder dimensions: encode {}x{}, capture {}x{}", config.width, config.height,
                     config.capture_width, config.capture_height);
  }
  if (rgba.size() != expected) {
    return error_fmt("rgba frame size mismatch: got {} bytes, expected {} ({}x{}x4)", rgba.size(), expected,
                     config.capture_width, config.capture_height);
  }
  VIMO_TRY(Converter converter, Converter::create(config, threads));
  FramePtr output(av_frame_alloc());
  if (!output) return ffmpeg_error(AVERROR(ENOMEM));
  output->format = AV_PIX_FMT_YUV420P;
  output->width = static_cast<int>(config.width);
  output->height = static_cast<int>(config.height);
  if (int rc = av_frame_get_buffer(output.get(), kBufferAlignment); rc < 0) return ffmpeg_error(rc);
  VIMO_CHECK(converter.convert(rgba, *output));
  std::vector<std::uint8_t> planes;
  for (int plane = 0; plane < 3; ++plane) {
    const std::uint32_t shift = plane == 0 ? 0 : 1;
    const std::uint32_t width = (config.width + shift) >> shift;
    const std::uint32_t height = (config.height + shift) >> shift;
    for (std::uint32_t y = 0; y < height; ++y) {
      const std::uint8_t* row = output->data[plane] + static_cast<std::ptrdiff_t>(y) * output->linesize[plane];
      planes.insert(planes.end(), row, row + width);
    }
  }
  return planes;
}

Result<VideoEncoder> open_encoder_for_codec(const EncoderConfig& config) {
  return open_encoder_for_codec(config, encoder_candidates(config.codec));
}

Result<VideoEncoder> open_encoder_for_codec(const EncoderConfig& config, std::span<const std::string_view> candidates) {
  if (config.width == 0 || config.height == 0 || config.capture_width == 0 || config.capture_height == 0) {
    return error_fmt("invalid encoder dimensions: encode {}x{}, capture {}x{}", config.width, config.height,
                     config.capture_width, config.capture_height);
  }
  if (candidates.empty()) {
    return error_fmt("failed to open {} encoder (no candidates)", enum_text(config.codec));
  }
  std::string last_error;
  for (std::string_view name : candidates) {
    auto opened = open_video_encoder(config, name);
    if (opened.ok()) return opened;
    last_error = opened.error().chain_text();
  }
  std::string names;
  for (std::string_view name : candidates) {
    if (!names.empty()) names += ", ";
    names += name;
  }
  return error_fmt("failed to open {} encoder (candidates: {}); last error from {}: {}", enum_text(config.codec), names,
                   candidates.back(), last_error);
}

Result<VideoEncoder> open_video_encoder(const EncoderConfig& config, std::string_view name) {
  log::install_ffmpeg_log_bridge();
  const std::string encoder_name(name);
  const AVCodec* codec = avcodec_find_encoder_by_name(encoder_name.c_str());
  if (codec == nullptr) return error_fmt("encoder {} not available", encoder_name);

  ContextPtr context(avcodec_alloc_context3(codec));
  if (!context) return ffmpeg_error(AVERROR(ENOMEM)).context("opening video encoder");
  switch (context->codec_type) {
    case AVMEDIA_TYPE_UNKNOWN:
      context->codec_type = AVMEDIA_TYPE_VIDEO;
      break;
    case AVMEDIA_TYPE_AUDIO:
    case AVMEDIA_TYPE_DATA:
    case AVMEDIA_TYPE_SUBTITLE:
    case AVMEDIA_TYPE_ATTACHMENT:
      return ffmpeg_error(AVERROR_INVALIDDATA).context("opening video encoder");
    default:
      break;
  }

  const int fps = static_cast<int>(config.fps);
  context->width = static_cast<int>(config.width);
  context->height = static_cast<int>(config.height);
  context->pix_fmt = AV_PIX_FMT_YUV420P;
  context->time_base = AVRational{1, fps};
  context->framerate = AVRational{fps, 1};
  context->bit_rate = static_cast<std::int64_t>(config.bitrate_kbps) * 1000;
  context->gop_size = std::max(fps / 2, 1);
  context->max_b_frames = 0;

  AVDictionary* raw_options = nullptr;
  for (const auto& [key, value] : encoder_options(encoder_name, config.codec)) {
    av_dict_set(&raw_options, key, value, 0);
  }
  const int opened = avcodec_open2(context.get(), nullptr, &raw_options);
  // Options the encoder did not take stay in the dictionary and go with it.
  std::unique_ptr<AVDictionary, DictFree> options(raw_options);
  if (opened < 0) return ffmpeg_error(opened).context("opening encoder");

  FramePtr output(av_frame_alloc());
  if (!output) return ffmpeg_error(AVERROR(ENOMEM));
  output->format = AV_PIX_FMT_YUV420P;
  output->width = context->width;
  output->height = context->height;
  if (int rc = av_frame_get_buffer(output.get(), kBufferAlignment); rc < 0) return ffmpeg_error(rc);
  output->pts = 0;

  PacketPtr packet(av_packet_alloc());
  if (!packet) return ffmpeg_error(AVERROR(ENOMEM));

  auto state = std::make_unique<VideoEncoder::State>();
  state->name = encoder_name;
  state->config = config;
  state->context = std::move(context);
  state->output = std::move(output);
  state->packet = std::move(packet);
  return VideoEncoder(std::move(state));
}

Result<std::vector<EncodedPacket>> submit_encoder_frame(VideoEncoder& encoder, std::span<const std::uint8_t> rgba) {
  auto& s = *encoder.state_;
  const std::uint32_t capture_width = s.config.capture_width;
  const std::uint32_t capture_height = s.config.capture_height;
  const std::uint64_t row_bytes = static_cast<std::uint64_t>(capture_width) * 4;
  const std::uint64_t expected = row_bytes * capture_height;
  if (rgba.size() != expected) {
    return error_fmt("rgba frame size mismatch: got {} bytes, expected {} ({}x{}x4)", rgba.size(), expected,
                     capture_width, capture_height);
  }

  if (!s.converter) {
    VIMO_TRY(Converter converter, Converter::create(s.config, conversion_threads()));
    s.converter.emplace(std::move(converter));
  }
  // An encoder that kept a reference to the previous picture gets a fresh buffer for this one.
  if (int rc = av_frame_make_writable(s.output.get()); rc < 0) return ffmpeg_error(rc);
  VIMO_CHECK(s.converter->convert(rgba, *s.output));

  s.output->pts = s.frames;
  s.output->pict_type = s.frames == 0 ? AV_PICTURE_TYPE_I : AV_PICTURE_TYPE_NONE;
  ++s.frames;
  if (int rc = avcodec_send_frame(s.context.get(), s.output.get()); rc < 0) return ffmpeg_error(rc);
  return receive_encoder_packets(encoder);
}

Result<std::vector<EncodedPacket>> receive_encoder_packets(VideoEncoder& encoder) {
  auto& s = *encoder.state_;
  std::vector<EncodedPacket> packets;
  AVPacket* packet = s.packet.get();
  for (;;) {
    const int rc = avcodec_receive_packet(s.context.get(), packet);
    if (rc == AVERROR(EAGAIN) || rc == AVERROR_EOF) return packets;
    if (rc < 0) return ffmpeg_error(rc);
    if (packet->data != nullptr && packet->size > 0) {
      EncodedPacket out;
      out.data.assign(packet->data, packet->data + packet->size);
      out.pts = packet->pts == AV_NOPTS_VALUE ? 0 : packet->pts;
      out.width = s.config.width;
      out.height = s.config.height;
      out.is_keyframe = (packet->flags & AV_PKT_FLAG_KEY) != 0;
      packets.push_back(std::move(out));
    }
    av_packet_unref(packet);
  }
}

void drain_encoder(VideoEncoder& encoder) {
  if (avcodec_send_frame(encoder.state_->context.get(), nullptr) < 0) return;
  (void)receive_encoder_packets(encoder);
}

Status set_encode_size(VideoEncoder& encoder, std::uint32_t width, std::uint32_t height) {
  width = even_at_least_two(width);
  height = even_at_least_two(height);
  EncoderConfig config = encoder.state_->config;
  if (width == config.width && height == config.height) return {};
  drain_encoder(encoder);
  config.width = width;
  config.height = height;
  VIMO_TRY(VideoEncoder reopened, open_video_encoder(config, encoder.state_->name));
  encoder = std::move(reopened);
  return {};
}

Status set_bitrate(VideoEncoder& encoder, std::uint32_t kbps) {
  if (kbps == 0) return error_from_message("bitrate must be > 0 kbps; got 0");
  drain_encoder(encoder);
  EncoderConfig config = encoder.state_->config;
  config.bitrate_kbps = kbps;
  VIMO_TRY(VideoEncoder reopened, open_video_encoder(config, encoder.state_->name));
  encoder = std::move(reopened);
  return {};
}

}  // namespace vimo::encode
