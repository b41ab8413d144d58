// Relayed-frame cost of the agent against the libjpeg-turbo command-line tools, in one run.
//
// The same 1920 × 1080 desktop pictures of the simulated Mac (rendered once, as the capture hands
// them over: tightly packed RGBA) go
// - through the relay's per-frame work, unpaced: picture and fingerprint, JPEG at quality 80 with
//   4:2:0 chroma, Base64 and the frame message (RelayFrameEncoder, as the relay loop calls it);
// - through `cjpeg -quality 80`, one process per frame, each frame as a PPM file on tmpfs;
// - through `tjbench` at quality 80 and 4:2:0, compression only: the library's own ceiling.
// Rounds of ours and cjpeg alternate. Reported: frames per second and their ratios, and the
// resident set of ours after 2,000 and after 20,000 frames.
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

// tjbench's compression frame rate on the first picture, pixels handed over as RGBX.
std::optional<double> run_tjbench(const fs::path& dir) {
  auto done = process::run(process::Command::captured(
      "/usr/bin/tjbench", {(dir / "frame000.ppm").string(), std::to_string(kQuality), "-subsamp", "420", "-rgbx",
                           "-componly", "-benchtime", "5", "-warmup", "1"}));
  if (!done.ok()) return std::nullopt;
  const std::string& out = done.value().out;
  const auto at = out.find("Frame rate:");
  if (at == std::string::npos) return std::nullopt;
  return std::strtod(out.c_str() + at + std::strlen("Frame rate:"), nullptr);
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

  std::vector<double> ours;
  std::vector<double> cjpeg;
  std::vector<double> jpeg_only;
  for (int r = 0; r < o.rounds; ++r) {
    ours.push_back(run_ours(encoder.value(), frames, frames.size()));
    jpeg_only.push_back(run_jpeg_only(frames));
    cjpeg.push_back(run_cjpeg(work.path(), static_cast<std::uint32_t>(frames.size())));
    std::printf("round %d: ours %.1f fps, cjpeg %.1f fps, ratio %.2f\n", r + 1, ours.back(), cjpeg.back(),
                ours.back() / cjpeg.back());
  }
  const auto tj = run_tjbench(work.path());
  auto median = [](std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
  };
  const double ours_fps = median(ours);
  std::printf("1920x1080, quality %d, 4:2:0: ours %.1f fps (median of %d), cjpeg %.1f fps, ours/cjpeg %.2f\n", kQuality,
              ours_fps, o.rounds, median(cjpeg), ours_fps / median(cjpeg));
  std::printf("the JPEG step alone on the same pictures: %.1f fps\n", median(jpeg_only));
  if (tj) std::printf("tjbench compress only: %.1f fps, ours/tjbench %.2f\n", *tj, ours_fps / *tj);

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
