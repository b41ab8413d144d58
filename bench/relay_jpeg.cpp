// Relayed-frame cost of the agent against the libjpeg-turbo command-line tools, in one run.
//
// The same 1920 × 1080 desktop pictures of the simulated Mac (rendered once, as the capture hands
// them over: tightly packed RGBA) go
// - through the relay's per-frame work, unpaced: picture and fingerprint, JPEG at quality 80 with
//   4:2:0 chroma, Base64 and the frame message (RelayFrameEncoder, as the relay loop calls it);
// - through `cjpeg -quality 80`, one process per frame, each frame as a PPM file on tmpfs;
// - through `tjbench` at quality 80 and 4:2:0 from RGBX, compression only, once per picture (each
//   PPM file in turn, a short timed run each): the library's encode of the same frames, with no
//   process start in the figure; its frame rate over the pictures is their count over the sum
//   of the per-picture times;
// - through `cjpeg -quality 80`, one process per frame, each frame as a PPM file on tmpfs.
// Rounds of ours, tjbench and cjpeg alternate. Reported: frames per second and their ratios
// (median, min, max of the rounds), and the resident set of ours after 2,000 and 20,000 frames.
//
//   relay_jpeg [--frames N] [--rounds N] [--rss-frames N] [--dir /dev/shm]
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "src/platform/frameworks/frame_pattern.h"
#include "src/platform/macos/frame_slot.h"
#include "src/platform/process.h"
#include "src/remote_desktop/relay.h"

namespace vimo::bench {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr std::uint32_t kWidth = 1920;
constexpr std::uint32_t kHeight = 1080;
constexpr int kQuality = 80;

struct Options {
  std::uint32_t frames = 30;
  int rounds = 3;
  std::uint64_t rss_frames = 20000;
  fs::path dir = "/dev/shm";
};

class WorkDir {
 public:
  explicit WorkDir(const fs::path& parent) {
    std::string pattern = (parent / "vimo-relay-jpeg.XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) {
      std::perror("mkdtemp");
      std::exit(1);
    }
    path_ = pattern;
  }
  ~WorkDir() {
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

std::uint64_t vm_rss_kib() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::strtoull(line.c_str() + 6, nullptr, 10);
  }
  return 0;
}

// The desktop pictures as captured frames (RGBA) and as PPM files (RGB).
std::vector<platform::CapturedFrame> make_frames(const fs::path& dir, std::uint32_t count) {
  std::vector<platform::CapturedFrame> frames;
  std::vector<std::uint8_t> bgra(std::size_t{kWidth} * kHeight * 4);
  for (std::uint32_t n = 0; n < count; ++n) {
    frameworks::render_frame(frameworks::FramePicture::Desktop, 1, n, 0, kWidth, kHeight, std::size_t{kWidth} * 4,
                             bgra.data());
    platform::CapturedFrame frame;
    frame.width = kWidth;
    frame.height = kHeight;
    frame.captured_at = std::chrono::system_clock::now();
    frame.rgba.resize(bgra.size());
    std::string ppm = fmt::format("P6\n{} {}\n255\n", kWidth, kHeight);
    ppm.reserve(ppm.size() + std::size_t{kWidth} * kHeight * 3);
    for (std::size_t i = 0; i < bgra.size(); i += 4) {
      frame.rgba[i] = bgra[i + 2];
      frame.rgba[i + 1] = bgra[i + 1];
      frame.rgba[i + 2] = bgra[i];
      frame.rgba[i + 3] = 255;
      ppm.push_back(static_cast<char>(bgra[i + 2]));
      ppm.push_back(static_cast<char>(bgra[i + 1]));
      ppm.push_back(static_cast<char>(bgra[i]));
    }
    std::ofstream(dir / fmt::format("frame{:03}.ppm", n), std::ios::binary) << ppm;
    frames.push_back(std::move(frame));
  }
  return frames;
}

// Frames per second of the relay's per-frame work over `count` frames (the pictures in turn).
double run_ours(RelayFrameEncoder& encoder, const std::vector<platform::CapturedFrame>& frames, std::uint64_t count,
                std::vector<std::pair<std::uint64_t, std::uint64_t>>* rss = nullptr) {
  const RelayControl settings{kWidth, kHeight, 30, std::nullopt};
  std::size_t bytes = 0;
  const auto start = Clock::now();
  for (std::uint64_t n = 0; n < count; ++n) {
    auto message = encoder.encode(frames[n % frames.size()], settings, "device", "session");
    if (!message.ok()) {
      std::fprintf(stderr, "%s\n", message.error().chain_text().c_str());
      std::exit(1);
    }
    if (message.value()) {
      AgentMessage queued = std::move(*message.value());
      bytes += std::get<agent::RemoteDesktopFrame>(queued).data_base64.size();
      encoder.sent();
    }
    if (rss != nullptr && (n + 1 == 2000 || n + 1 == count)) rss->emplace_back(n + 1, vm_rss_kib());
  }
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  if (bytes == 0) std::exit(1);
  return static_cast<double>(count) / seconds;
}

// Frames per second of the JPEG step alone on the same pictures (where the rest of the work goes).
double run_jpeg_only(const std::vector<platform::CapturedFrame>& frames) {
  auto jpeg = JpegEncoder::create();
  if (!jpeg.ok()) std::exit(1);
  std::size_t bytes = 0;
  const auto start = Clock::now();
  for (const auto& frame : frames) {
    auto out = jpeg.value().encode(frame.rgba, frame.width, frame.height, kQuality);
    if (!out.ok()) std::exit(1);
    bytes += out.value().size();
  }
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  if (bytes == 0) std::exit(1);
  return static_cast<double>(frames.size()) / seconds;
}

double run_cjpeg(const fs::path& dir, std::uint32_t count) {
  const auto start = Clock::now();
  for (std::uint32_t n = 0; n < count; ++n) {
    auto done = process::run(process::Command::captured(
        "/usr/bin/cjpeg", {"-quality", std::to_string(kQuality), "-outfile", (dir / "out.jpg").string(),
                           (dir / fmt::format("frame{:03}.ppm", n)).string()}));
    if (!done.ok() || !done.value().status.success()) {
      std::fprintf(stderr, "cjpeg failed\n");
      std::exit(1);
    }
  }
  return static_cast<double>(count) / std::chrono::duration<double>(Clock::now() - start).count();
}

// tjbench's compression frame rate on the pictures, pixels handed over as RGBX: each picture's
// frame rate as tjbench measures it, combined as the count over the sum of the times per frame.
std::optional<double> run_tjbench(const fs::path& dir, std::uint32_t count) {
  double seconds = 0;
  for (std::uint32_t n = 0; n < count; ++n) {
    auto done = process::run(process::Command::captured(
        "/usr/bin/tjbench", {(dir / fmt::format("frame{:03}.ppm", n)).string(), std::to_string(kQuality), "-subsamp",
                             "420", "-rgbx", "-componly", "-benchtime", "0.3", "-warmup", "0.1"}));
    if (!done.ok()) return std::nullopt;
    const std::string& out = done.value().out;
    const auto at = out.find("Frame rate:");
    if (at == std::string::npos) return std::nullopt;
    const double fps = std::strtod(out.c_str() + at + std::strlen("Frame rate:"), nullptr);
    if (fps <= 0) return std::nullopt;
    seconds += 1 / fps;
  }
  return static_cast<double>(count) / seconds;
}

int run(int argc, char** argv) {
  Options o;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string key = argv[i];
    const char* value = argv[i + 1];
    if (key == "--frames") {
      o.frames = static_cast<std::uint32_t>(std::strtoul(value, nullptr, 10));
    } else if (key == "--rounds") {
      o.rounds = std::atoi(value);
    } else if (key == "--rss-frames") {
      o.rss_frames = std::strtoull(value, nullptr, 10);
    } else if (key == "--dir") {
      o.dir = value;
    } else {
      std::fprintf(stderr, "unknown option %s\n", key.c_str());
      return 2;
    }
  }
  WorkDir work(o.dir);
  const auto frames = make_frames(work.path(), std::max<std::uint32_t>(o.frames, 1));
  auto encoder = RelayFrameEncoder::create();
  if (!encoder.ok()) return 1;

  std::vector<double> ours, tjbench, cjpeg, jpeg_only, tj_ratio, cjpeg_ratio;
  for (int r = 0; r < o.rounds; ++r) {
    ours.push_back(run_ours(encoder.value(), frames, frames.size()));
    jpeg_only.push_back(run_jpeg_only(frames));
    const auto tj = run_tjbench(work.path(), static_cast<std::uint32_t>(frames.size()));
    if (!tj) {
      std::fprintf(stderr, "tjbench failed\n");
      return 1;
    }
    tjbench.push_back(*tj);
    cjpeg.push_back(run_cjpeg(work.path(), static_cast<std::uint32_t>(frames.size())));
    tj_ratio.push_back(ours.back() / tjbench.back());
    cjpeg_ratio.push_back(ours.back() / cjpeg.back());
    std::printf(
        "round %d: ours %.1f fps, JPEG step alone %.1f fps, tjbench %.1f fps, cjpeg %.1f fps; ours/tjbench %.2f, "
        "ours/cjpeg %.2f\n",
        r + 1, ours.back(), jpeg_only.back(), tjbench.back(), cjpeg.back(), tj_ratio.back(), cjpeg_ratio.back());
    std::fflush(stdout);
  }
  auto spread = [](std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return fmt::format("{:.2f} (min {:.2f}, max {:.2f})", v[v.size() / 2], v.front(), v.back());
  };
  std::printf(
      "1920x1080, quality %d, 4:2:0, %zu pictures, medians of %d rounds: ours %s fps, JPEG step alone %s fps, "
      "tjbench %s fps, cjpeg %s fps\n",
      kQuality, frames.size(), o.rounds, spread(ours).c_str(), spread(jpeg_only).c_str(), spread(tjbench).c_str(),
      spread(cjpeg).c_str());
  std::printf("ours/tjbench %s, ours/cjpeg %s\n", spread(tj_ratio).c_str(), spread(cjpeg_ratio).c_str());

  std::vector<std::pair<std::uint64_t, std::uint64_t>> rss;
  const double long_fps = run_ours(encoder.value(), frames, o.rss_frames, &rss);
  std::printf("%llu frames at %.1f fps; RSS", static_cast<unsigned long long>(o.rss_frames), long_fps);
  for (const auto& [n, kib] : rss)
    std::printf(" after %llu: %llu kB", static_cast<unsigned long long>(n), static_cast<unsigned long long>(kib));
  std::printf("\n");
  return 0;
}

}  // namespace
}  // namespace vimo::bench

int main(int argc, char** argv) { return vimo::bench::run(argc, argv); }
