// The encode-only side of bench/webrtc_latency.py: writes the simulated Mac's desktop pictures as a
// raw BGRA file (the frames the test agent then replays into a WebRTC session), and encodes the same
// file's frames with the encoder alone at the settings the WebRTC loop opens it with, printing
// the CPU time per encoded frame.
//
//   webrtc_latency_encode write FILE [--frames N] [--size WxH]
//   webrtc_latency_encode encode FILE [--frames N] [--size WxH]    prints "cpu_ms_per_frame X"
#include <sys/resource.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "src/encode/ffmpeg.h"
#include "src/platform/frameworks/frame_pattern.h"
#include "src/remote_desktop/codec.h"

#include "raw_frames.h"

namespace vimo::bench {
namespace {

struct Options {
  std::string mode;
  std::string file;
  std::uint64_t frames = 30;
  std::uint32_t width = 1920;
  std::uint32_t height = 1080;
};

double cpu_seconds() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
         static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

[[noreturn]] void usage() {
  std::fputs("usage: webrtc_latency_encode write|encode FILE [--frames N] [--size WxH]\n", stderr);
  std::exit(2);
}

Options parse(int argc, char** argv) {
  if (argc < 3) usage();
  Options o{argv[1], argv[2]};
  for (int i = 3; i + 1 < argc; i += 2) {
    const std::string key = argv[i];
    const std::string value = argv[i + 1];
    if (key == "--frames") {
      o.frames = std::stoull(value);
    } else if (key == "--size") {
      const auto x = value.find('x');
      if (x == std::string::npos) usage();
      o.width = static_cast<std::uint32_t>(std::stoul(value.substr(0, x)));
      o.height = static_cast<std::uint32_t>(std::stoul(value.substr(x + 1)));
    } else {
      usage();
    }
  }
  return o;
}

int write_frames(const Options& o) {
  std::ofstream out(o.file, std::ios::binary);
  std::vector<std::uint8_t> bgra(std::size_t{o.width} * o.height * 4);
  for (std::uint64_t n = 0; n < o.frames; ++n) {
    frameworks::render_frame(frameworks::FramePicture::Desktop, 1, static_cast<std::uint32_t>(n), 0, o.width, o.height,
                             std::size_t{o.width} * 4, bgra.data());
    out.write(reinterpret_cast<const char*>(bgra.data()), static_cast<std::streamsize>(bgra.size()));
  }
  return out ? 0 : 1;
}

// The file's frames as RGBA, encoded one after another as often as asked.
int encode_frames(const Options& o) {
  const auto pictures = read_rgba_frames(o.file, std::size_t{o.width} * o.height * 4);
  if (pictures.empty()) {
    std::fputs("no frames in the file\n", stderr);
    return 1;
  }
  auto opened = encode::open_encoder_for_codec(
      encode::EncoderConfig{.codec = VideoCodec::H264Software,
                            .width = o.width,
                            .height = o.height,
                            .capture_width = o.width,
                            .capture_height = o.height,
                            .fps = 30,
                            .bitrate_kbps = default_bitrate_kbps(VideoCodec::H264Software, o.width, o.height)});
  if (!opened.ok()) {
    fmt::print(stderr, "opening the encoder: {}\n", opened.error().chain_text());
    return 1;
  }
  auto encoder = std::move(opened).value();
  const double before = cpu_seconds();
  for (std::uint64_t n = 0; n < o.frames; ++n) {
    auto packets = encode::submit_encoder_frame(encoder, pictures[n % pictures.size()]);
    if (!packets.ok()) {
      fmt::print(stderr, "encoding: {}\n", packets.error().chain_text());
      return 1;
    }
  }
  fmt::print("cpu_ms_per_frame {:.3f}\n", (cpu_seconds() - before) * 1000 / static_cast<double>(o.frames));
  return 0;
}

}  // namespace
}  // namespace vimo::bench

int main(int argc, char** argv) {
  const auto options = vimo::bench::parse(argc, argv);
  if (options.mode == "write") return vimo::bench::write_frames(options);
  if (options.mode == "encode") return vimo::bench::encode_frames(options);
  vimo::bench::usage();
}
