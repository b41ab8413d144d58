// Capture-to-encoder cost of the agent against the ffmpeg command-line tool, in one run.
//
// Both sides encode the same raw BGRA frames (the simulated Mac's desktop pictures at 1920 × 1080
// and 3840 × 2160, written once to a tmpfs file) with libx264 at the agent's settings, and write
// the stream to tmpfs:
// - ours: each frame goes as a padded-row BGRA pixel buffer (from a pool of three, as the
//   framework's surfaces are) through the capture's sample handler (conversion to tight RGBA),
//   the latest-frame slot and the encoder. Unpaced, the next frame is
//   handed over as soon as the last one has been taken from the slot; paced, the simulated Mac's
//   stream delivers the file at 30 frames per second and the frames are taken with
//   next_frame_blocking.
// - the CLI: `ffmpeg -f rawvideo -pix_fmt bgra` on the same file, same preset, tune, x264
//   parameters, profile, group of pictures, B-frames, bitrate and scaling method.
// The unpaced runs of the two alternate, a few rounds per size; with --cores given (once per set
// of cores, as taskset takes them: "--cores 2-3 --cores 2-5") every round runs both on each set in
// turn, ours with this process pinned there, the CLI under `taskset -c`. Reported: throughput and
// its ratio (median, min, max per size and set of cores), CPU time per encoded frame, the
// copy-out-to-packet latency of the paced run (p50, p95, max) and the resident set after 2,000
// and after 30,000 frames (0 paced or resident-set frames leave that run out).
//
//   capture_encode [--rounds N] [--frames-1080 N] [--frames-2160 N] [--paced-frames N]
//                  [--rss-frames N] [--dir /dev/shm] [--cores LIST]...
#include <fcntl.h>
#include <malloc.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "src/base/runtime.h"
#include "src/base/unique_fd.h"
#include "src/encode/ffmpeg.h"
#include "src/platform/frameworks/frame_pattern.h"
#include "src/platform/frameworks/screen_capture.h"
#include "src/platform/frameworks/standin_directory.h"
#include "src/platform/macos/capture.h"
#include "src/platform/macos/frame_slot.h"
#include "src/platform/process.h"
#include "src/remote_desktop/codec.h"

#include "raw_frames.h"

namespace vimo::bench {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr std::uint32_t kFps = 30;
constexpr std::size_t kRowPadding = 64;  // as the simulated Mac's pixel buffers have by default
constexpr const char* kX264Params = "repeat-headers=1:keyint=15:min-keyint=15:scenecut=0";

struct Size {
  std::uint32_t width;
  std::uint32_t height;
  std::size_t frame_bytes() const { return std::size_t{width} * height * 4; }
};

struct Options {
  int rounds = 3;
  std::uint64_t frames_1080 = 600;
  std::uint64_t frames_2160 = 150;
  std::uint64_t paced_frames = 300;
  std::uint64_t rss_frames = 30000;
  fs::path dir = "/dev/shm";
  std::optional<fs::path> rss_only;  // the resident-set run alone, on this raw 1080p file
  std::vector<std::string> cores;    // sets of cores as taskset -c takes them; none: as started
};

// The cores of a list such as "2-3" or "2,3,8-9".
cpu_set_t parse_cores(const std::string& list) {
  cpu_set_t set;
  CPU_ZERO(&set);
  std::size_t at = 0;
  while (at < list.size()) {
    const std::size_t end = std::min(list.find(',', at), list.size());
    const std::string item = list.substr(at, end - at);
    const std::size_t dash = item.find('-');
    const int first = std::atoi(item.substr(0, dash).c_str());
    const int last = dash == std::string::npos ? first : std::atoi(item.substr(dash + 1).c_str());
    for (int cpu = first; cpu <= last; ++cpu) CPU_SET(cpu, &set);
    at = end + 1;
  }
  return set;
}

// Pins this thread, and so every thread it starts from now on, to the cores of `list`.
void pin_to(const std::string& list) {
  const cpu_set_t set = parse_cores(list);
  if (::sched_setaffinity(0, sizeof set, &set) != 0) {
    std::perror("sched_setaffinity");
    std::exit(1);
  }
}

// A directory of its own under tmpfs, removed at the end.
class WorkDir {
 public:
  explicit WorkDir(const fs::path& parent) {
    std::string pattern = (parent / "vimo-capture-encode.XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) {
      std::perror("mkdtemp");
      std::exit(1);
    }
    path_ = pattern;
  }
  ~WorkDir() {
    std::error_code ignored;
    fs::remove_all(path_, ignored);
  }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

double cpu_seconds(int who) {
  rusage usage{};
  ::getrusage(who, &usage);
  auto seconds = [](const timeval& t) { return static_cast<double>(t.tv_sec) + t.tv_usec / 1e6; };
  return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

std::uint64_t vm_rss_kib() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::strtoull(line.c_str() + 6, nullptr, 10);
  }
  return 0;
}

// `count` desktop pictures of the simulated Mac, tightly packed BGRA, one after the other.
void write_raw_file(const fs::path& path, Size size, std::uint32_t count) {
  std::vector<std::uint8_t> frame(size.frame_bytes());
  std::ofstream out(path, std::ios::binary);
  for (std::uint32_t n = 0; n < count; ++n) {
    frameworks::render_frame(frameworks::FramePicture::Desktop, 1, n, 0, size.width, size.height,
                             std::size_t{size.width} * 4, frame.data());
    out.write(reinterpret_cast<const char*>(frame.data()), static_cast<std::streamsize>(frame.size()));
  }
}

// A CoreVideo pixel buffer as the capture stream hands it over: BGRA rows with padding.
class RawPixelBuffer final : public frameworks::sck::PixelBuffer {
 public:
  RawPixelBuffer(Size size, std::size_t stride) : size_(size), stride_(stride), bytes_(stride * size.height) {}
  std::uint8_t* pixels() { return bytes_.data(); }
  std::int32_t lock_base_address(std::uint32_t) override {
    locked_ = true;
    return 0;
  }
  std::int32_t unlock_base_address(std::uint32_t) override {
    locked_ = false;
    return 0;
  }
  std::size_t width() const override { return size_.width; }
  std::size_t height() const override { return size_.height; }
  std::size_t bytes_per_row() const override { return stride_; }
  const void* base_address() const override { return locked_ ? bytes_.data() : nullptr; }

 private:
  Size size_;
  std::size_t stride_;
  std::vector<std::uint8_t> bytes_;
  bool locked_ = false;
};

// Reads frame after frame of the raw file, round and round, into padded pixel buffers. Like
// ScreenCaptureKit's surfaces (a stream's queue depth is 3), the buffers come from a pool of three
// and are reused; the sample handler copies a frame out before it returns. The rows are read
// straight into the buffer, a few hundred per call, as the simulated Mac's stream reads them.
class RawReplay {
 public:
  RawReplay(const fs::path& path, Size size) : fd_(::open(path.c_str(), O_RDONLY | O_CLOEXEC)), size_(size) {
    if (!fd_) {
      std::perror("opening the raw file");
      std::exit(1);
    }
    count_ = static_cast<std::uint64_t>(fs::file_size(path)) / size.frame_bytes();
    for (auto& buffer : pool_)
      buffer = std::make_shared<RawPixelBuffer>(size_, std::size_t{size_.width} * 4 + kRowPadding);
  }
  std::shared_ptr<RawPixelBuffer> frame(std::uint64_t n) {
    const std::size_t row = std::size_t{size_.width} * 4;
    auto buffer = pool_[n % pool_.size()];
    auto offset = static_cast<off_t>((n % count_) * size_.frame_bytes());
    constexpr std::uint32_t kRowsPerRead = 512;
    std::array<iovec, kRowsPerRead> pieces{};
    for (std::uint32_t y = 0; y < size_.height;) {
      const std::uint32_t rows = std::min(kRowsPerRead, size_.height - y);
      for (std::uint32_t i = 0; i < rows; ++i) pieces[i] = iovec{buffer->pixels() + (y + i) * (row + kRowPadding), row};
      const ssize_t got = ::preadv(fd_.get(), pieces.data(), static_cast<int>(rows), offset);
      if (got != static_cast<ssize_t>(rows * row)) {
        std::perror("reading the raw file");
        std::exit(1);
      }
      offset += got;
      y += rows;
    }
    return buffer;
  }

 private:
  UniqueFd fd_;
  Size size_;
  std::uint64_t count_ = 0;
  std::array<std::shared_ptr<RawPixelBuffer>, 3> pool_;
};

struct RunResult {
  std::uint64_t frames = 0;
  double seconds = 0;
  double cpu = 0;
  std::uint64_t bytes = 0;
  std::vector<std::pair<std::uint64_t, std::uint64_t>> rss_kib;  // VmRSS after that many frames
  // Where an unpaced run of ours spends its time, per frame: the feeder reading the file and
  // converting, the pipeline encoding.
  double read_ms = 0;
  double convert_ms = 0;
  double encode_ms = 0;
  double fps() const { return seconds > 0 ? frames / seconds : 0; }
};

encode::VideoEncoder open_x264(Size size) {
  auto opened = encode::open_encoder_for_codec(
      encode::EncoderConfig{.codec = VideoCodec::H264Software,
                            .width = size.width,
                            .height = size.height,
                            .capture_width = size.width,
                            .capture_height = size.height,
                            .fps = kFps,
                            .bitrate_kbps = default_bitrate_kbps(VideoCodec::H264Software, size.width, size.height)});
  if (!opened.ok()) {
    fmt::print(stderr, "opening the encoder: {}\n", opened.error().chain_text());
    std::exit(1);
  }
  return std::move(opened).value();
}

void write_packets(std::FILE* out, const std::vector<encode::EncodedPacket>& packets, RunResult& result) {
  for (const auto& p : packets) {
    std::fwrite(p.data.data(), 1, p.data.size(), out);
    result.bytes += p.data.size();
  }
}

// Ours, unpaced: a feeder thread hands each frame to the sample handler once the previous one has
// been taken from the slot; this thread takes, encodes and writes.
RunResult run_ours_unpaced(const fs::path& raw, Size size, std::uint64_t frames, const fs::path& out_path,
                           std::vector<std::uint64_t> rss_marks = {}) {
  auto encoder = open_x264(size);
  auto slot = std::make_shared<platform::LatestFrameSlot>();
  Notify taken;
  taken.notify_one();  // the first frame goes at once
  std::FILE* out = std::fopen(out_path.c_str(), "wb");

  RunResult result;
  const double cpu_before = cpu_seconds(RUSAGE_SELF);
  const auto start = Clock::now();
  // The feeder runs until told to stop, so that the pipeline always holds the next frame (and the
  // feeder its buffers) when the resident set is read.
  std::atomic<bool> stop{false};
  std::thread feeder([&] {
    RawReplay replay(raw, size);
    for (std::uint64_t n = 0;; ++n) {
      const auto t0 = Clock::now();
      auto buffer = replay.frame(n);
      const auto t1 = Clock::now();
      while (!taken.wait_blocking_until(Clock::now() + 10s)) {
      }
      if (stop.load()) return;
      const auto t2 = Clock::now();
      platform::on_sample_buffer(*slot, frameworks::sck::SampleBuffer{buffer}, frameworks::sck::OutputType::Screen);
      if (n < frames) {
        result.read_ms += std::chrono::duration<double, std::milli>(t1 - t0).count();
        result.convert_ms += std::chrono::duration<double, std::milli>(Clock::now() - t2).count();
      }
    }
  });
  auto take = [&] {
    std::optional<platform::CapturedFrame> frame;
    while (!(frame = slot->take())) slot->ready().wait_blocking_until(Clock::now() + 1s);
    return frame;
  };
  auto frame = take();
  for (std::uint64_t n = 0; n < frames; ++n) {
    taken.notify_one();
    const auto t0 = Clock::now();
    auto packets = encode::submit_encoder_frame(encoder, frame->rgba);
    result.encode_ms += std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
    if (!packets.ok()) {
      fmt::print(stderr, "encoding: {}\n", packets.error().chain_text());
      std::exit(1);
    }
    write_packets(out, packets.value(), result);
    frame = take();
    if (std::find(rss_marks.begin(), rss_marks.end(), n + 1) != rss_marks.end()) {
      // Read at the same point each time: one frame held here, the feeder waiting with its next
      // picture read, no conversion under way.
      std::this_thread::sleep_for(200ms);
      result.rss_kib.emplace_back(n + 1, vm_rss_kib());
    }
  }
  stop.store(true);
  taken.notify_one();
  feeder.join();
  result.seconds = std::chrono::duration<double>(Clock::now() - start).count();
  result.cpu = cpu_seconds(RUSAGE_SELF) - cpu_before;
  result.frames = frames;
  result.read_ms /= static_cast<double>(frames);
  result.convert_ms /= static_cast<double>(frames);
  result.encode_ms /= static_cast<double>(frames);
  std::fclose(out);
  return result;
}

// The encoder alone, on the file's frames converted to RGBA once beforehand: what the pipeline
// costs beyond it is the capture side's.
RunResult run_encoder_alone(const fs::path& raw, Size size, std::uint64_t frames, const fs::path& out_path) {
  const auto pictures = read_rgba_frames(raw, size.frame_bytes());
  auto encoder = open_x264(size);
  std::FILE* out = std::fopen(out_path.c_str(), "wb");
  RunResult result;
  const double cpu_before = cpu_seconds(RUSAGE_SELF);
  const auto start = Clock::now();
  for (std::uint64_t n = 0; n < frames; ++n) {
    auto packets = encode::submit_encoder_frame(encoder, pictures[n % pictures.size()]);
    if (!packets.ok()) {
      fmt::print(stderr, "encoding: {}\n", packets.error().chain_text());
      std::exit(1);
    }
    write_packets(out, packets.value(), result);
  }
  result.seconds = std::chrono::duration<double>(Clock::now() - start).count();
  result.cpu = cpu_seconds(RUSAGE_SELF) - cpu_before;
  result.frames = frames;
  std::fclose(out);
  return result;
}

// The CLI on the same file, looped to the same number of frames, with the same x264 settings
// ("sync-lookahead", which the agent also sets, is not an option of FFmpeg's libx264 and changes
// nothing there).
RunResult run_cli(const fs::path& raw, Size size, std::uint64_t frames, const fs::path& out_path,
                  const std::string& cores) {
  const auto bitrate = default_bitrate_kbps(VideoCodec::H264Software, size.width, size.height);
  process::Command command = process::Command::captured("taskset", {"-c",
                                                                    cores,
                                                                    "ffmpeg",
                                                                    "-hide_banner",
                                                                    "-loglevel",
                                                                    "error",
                                                                    "-nostdin",
                                                                    "-y",
                                                                    "-f",
                                                                    "rawvideo",
                                                                    "-pix_fmt",
                                                                    "bgra",
                                                                    "-video_size",
                                                                    fmt::format("{}x{}", size.width, size.height),
                                                                    "-framerate",
                                                                    std::to_string(kFps),
                                                                    "-stream_loop",
                                                                    "-1",
                                                                    "-i",
                                                                    raw.string(),
                                                                    "-frames:v",
                                                                    std::to_string(frames),
                                                                    "-sws_flags",
                                                                    "bilinear",
                                                                    "-pix_fmt",
                                                                    "yuv420p",
                                                                    "-c:v",
                                                                    "libx264",
                                                                    "-preset",
                                                                    "ultrafast",
                                                                    "-tune",
                                                                    "zerolatency",
                                                                    "-rc-lookahead",
                                                                    "0",
                                                                    "-threads",
                                                                    "auto",
                                                                    "-x264-params",
                                                                    kX264Params,
                                                                    "-profile:v",
                                                                    "baseline",
                                                                    "-g",
                                                                    "15",
                                                                    "-bf",
                                                                    "0",
                                                                    "-b:v",
                                                                    fmt::format("{}k", bitrate),
                                                                    "-f",
                                                                    "h264",
                                                                    out_path.string()});
  RunResult result;
  const double cpu_before = cpu_seconds(RUSAGE_CHILDREN);
  const auto start = Clock::now();
  auto done = process::run(command);
  result.seconds = std::chrono::duration<double>(Clock::now() - start).count();
  result.cpu = cpu_seconds(RUSAGE_CHILDREN) - cpu_before;
  if (!done.ok() || !done->status.success()) {
    fmt::print(stderr, "ffmpeg failed: {}\n", done.ok() ? done->err : done.error().chain_text());
    std::exit(1);
  }
  result.frames = frames;
  result.bytes = fs::file_size(out_path);
  return result;
}

struct Latency {
  std::vector<double> ms;
  double at(double q) {
    if (ms.empty()) return 0;
    std::sort(ms.begin(), ms.end());
    const auto i = static_cast<std::size_t>(q * static_cast<double>(ms.size() - 1) + 0.5);
    return ms[std::min(i, ms.size() - 1)];
  }
};

// Ours, paced: the simulated Mac's stream replays the file at 30 frames per second; each frame is
// taken with next_frame_blocking and encoded; the latency runs from the frame's copy out of the
// pixel buffer to the moment its packet is in hand.
Latency run_ours_paced(const fs::path& work, const fs::path& raw, Size size, std::uint64_t frames, Runtime& runtime) {
  const fs::path state = work / "standin";
  fs::create_directories(state);
  std::ofstream(state / "tcc.json") << R"({"screen_recording": true})";
  std::ofstream(state / "displays.json") << fmt::format(
      R"({{"displays": [{{"id": 1, "capture_size": [{0}, {1}], "row_padding": {2}, "fps": {3}, )"
      R"("content": "replay", "replay": {{"file": "{4}", "width": {0}, "height": {1}}}}}]}})",
      size.width, size.height, kRowPadding, kFps, raw.string());
  const fs::path sw_vers = work / "sw_vers";
  std::ofstream(sw_vers) << "#!/bin/sh\necho 14.5\n";
  fs::permissions(sw_vers, fs::perms::owner_all);
  frameworks::ScopedStandinDirectory standin(state);

  platform::CaptureOptions options;
  options.sw_vers = sw_vers;
  auto capture = platform::open_screen_capture(LinuxCaptureBackend::Auto, options);
  if (capture.error()) {
    fmt::print(stderr, "capture unavailable: {}\n", *capture.error());
    std::exit(1);
  }
  auto encoder = open_x264(size);
  std::FILE* out = std::fopen((work / "paced.h264").c_str(), "wb");
  RunResult written;
  Latency latency;
  while (latency.ms.size() < frames) {
    auto frame = next_frame_blocking(runtime.executor(), capture);
    if (!frame) continue;
    auto packets = encode::submit_encoder_frame(encoder, frame->rgba);
    const auto done = std::chrono::system_clock::now();
    if (!packets.ok()) {
      fmt::print(stderr, "encoding: {}\n", packets.error().chain_text());
      std::exit(1);
    }
    write_packets(out, packets.value(), written);
    latency.ms.push_back(std::chrono::duration<double, std::milli>(done - frame->captured_at).count());
  }
  std::fclose(out);
  return latency;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

Options parse(int argc, char** argv) {
  Options o;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string key = argv[i];
    const char* value = argv[i + 1];
    if (key == "--rounds") {
      o.rounds = std::atoi(value);
    } else if (key == "--frames-1080") {
      o.frames_1080 = std::strtoull(value, nullptr, 10);
    } else if (key == "--frames-2160") {
      o.frames_2160 = std::strtoull(value, nullptr, 10);
    } else if (key == "--paced-frames") {
      o.paced_frames = std::strtoull(value, nullptr, 10);
    } else if (key == "--rss-frames") {
      o.rss_frames = std::strtoull(value, nullptr, 10);
    } else if (key == "--dir") {
      o.dir = value;
    } else if (key == "--cores") {
      o.cores.emplace_back(value);
    } else if (key == "--rss-only") {
      o.rss_only = value;
    } else {
      fmt::print(stderr, "unknown option {}\n", key);
      std::exit(2);
    }
  }
  return o;
}

int run_rss(const Options& options) {
  // Frames go back to the system when freed, so the resident set counts what is live, not what
  // glibc's arenas happen to keep of the frames freed before.
  ::mallopt(M_MMAP_THRESHOLD, 1 << 20);
  const Size size{1920, 1080};
  const auto long_run = run_ours_unpaced(*options.rss_only, size, options.rss_frames, options.dir / "rss.h264",
                                         {2000, options.rss_frames});
  for (const auto& [frames, kib] : long_run.rss_kib) {
    fmt::print("1920x1080 VmRSS after {} frames: {} KiB\n", frames, kib);
  }
  if (long_run.rss_kib.size() == 2) {
    const auto grown =
        static_cast<std::int64_t>(long_run.rss_kib[1].second) - static_cast<std::int64_t>(long_run.rss_kib[0].second);
    fmt::print("1920x1080 VmRSS change from 2000 to {} frames: {} KiB ({:.1f} fps, {:.2f} ms CPU/frame)\n",
               options.rss_frames, grown, long_run.fps(), long_run.cpu / static_cast<double>(long_run.frames) * 1000);
  }
  return 0;
}

int run(int argc, char** argv) {
  const Options options = parse(argc, argv);
  if (options.rss_only) return run_rss(options);
  WorkDir work(options.dir);
  struct Input {
    const char* name;
    Size size;
    std::uint32_t file_frames;
    std::uint64_t frames;
    fs::path raw;
  };
  std::vector<Input> inputs = {{"1920x1080", {1920, 1080}, 30, options.frames_1080, {}},
                               {"3840x2160", {3840, 2160}, 8, options.frames_2160, {}}};
  for (auto& input : inputs) {
    input.raw = work.path() / fmt::format("{}.bgra", input.name);
    write_raw_file(input.raw, input.size, input.file_frames);
  }
  fmt::print("cores: {}\n", std::thread::hardware_concurrency());

  // Unpaced throughput, the two alternating; each round runs every set of cores in turn.
  std::vector<std::string> core_sets = options.cores;
  if (core_sets.empty()) {
    cpu_set_t started;
    CPU_ZERO(&started);
    ::sched_getaffinity(0, sizeof started, &started);
    std::string all;
    for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
      if (CPU_ISSET(cpu, &started)) all += (all.empty() ? "" : ",") + std::to_string(cpu);
    }
    core_sets.push_back(all);
  }
  for (const auto& input : inputs) {
    struct Figures {
      std::vector<double> ours_fps, cli_fps, ratios, ours_cpu, cli_cpu, alone_ratios;
    };
    std::vector<Figures> figures(core_sets.size());
    for (int round = 0; round < options.rounds; ++round) {
      for (std::size_t k = 0; k < core_sets.size(); ++k) {
        // The order of the sets turns every other round, so that neither always runs first.
        const std::size_t c = round % 2 == 0 ? k : core_sets.size() - 1 - k;
        const std::string& cores = core_sets[c];
        pin_to(cores);
        auto& f = figures[c];
        const auto ours = run_ours_unpaced(input.raw, input.size, input.frames, work.path() / "ours.h264");
        const auto cli = run_cli(input.raw, input.size, input.frames, work.path() / "cli.h264", cores);
        const auto alone = run_encoder_alone(input.raw, input.size, input.frames, work.path() / "alone.h264");
        f.alone_ratios.push_back(alone.fps() / cli.fps());
        f.ours_fps.push_back(ours.fps());
        f.cli_fps.push_back(cli.fps());
        f.ratios.push_back(ours.fps() / cli.fps());
        f.ours_cpu.push_back(ours.cpu / static_cast<double>(ours.frames) * 1000);
        f.cli_cpu.push_back(cli.cpu / static_cast<double>(cli.frames) * 1000);
        fmt::print(
            "{} cores {} ({} conversion threads) round {}: ours {:.1f} fps ({:.2f} ms CPU/frame, {} KiB; per frame: "
            "read {:.1f} ms, sample handler {:.1f} ms, encoder {:.1f} ms), cli {:.1f} fps ({:.2f} ms CPU/frame, {} "
            "KiB), ratio {:.2f}; encoder alone {:.2f} of the cli\n",
            input.name, cores, encode::conversion_threads(), round + 1, ours.fps(), f.ours_cpu.back(),
            ours.bytes / 1024, ours.read_ms, ours.convert_ms, ours.encode_ms, cli.fps(), f.cli_cpu.back(),
            cli.bytes / 1024, f.ratios.back(), f.alone_ratios.back());
        std::fflush(stdout);
      }
    }
    for (std::size_t c = 0; c < core_sets.size(); ++c) {
      const auto& f = figures[c];
      fmt::print(
          "{} cores {} median of {}: ours {:.1f} fps ({:.1f} to {:.1f}), cli {:.1f} fps ({:.1f} to {:.1f}), ratio "
          "{:.2f} (min {:.2f}, max {:.2f}); CPU per frame ours {:.2f} ms, cli {:.2f} ms; encoder alone {:.2f} of "
          "the cli\n",
          input.name, core_sets[c], f.ratios.size(), median(f.ours_fps),
          *std::min_element(f.ours_fps.begin(), f.ours_fps.end()),
          *std::max_element(f.ours_fps.begin(), f.ours_fps.end()), median(f.cli_fps),
          *std::min_element(f.cli_fps.begin(), f.cli_fps.end()), *std::max_element(f.cli_fps.begin(), f.cli_fps.end()),
          median(f.ratios), *std::min_element(f.ratios.begin(), f.ratios.end()),
          *std::max_element(f.ratios.begin(), f.ratios.end()), median(f.ours_cpu), median(f.cli_cpu),
          median(f.alone_ratios));
    }
    std::fflush(stdout);
  }

  // Paced copy-out-to-packet latency.
  auto runtime = Runtime::create(Runtime::Options{.worker_threads = 2, .blocking_threads = 2});
  if (!runtime.ok()) return 1;
  for (const auto& input : inputs) {
    if (options.paced_frames == 0) break;
    auto latency = run_ours_paced(work.path(), input.raw, input.size, options.paced_frames, *runtime.value());
    fmt::print("{} paced at {} fps, {} frames: copy-out to packet p50 {:.1f} ms, p95 {:.1f} ms, max {:.1f} ms\n",
               input.name, kFps, latency.ms.size(), latency.at(0.5), latency.at(0.95), latency.at(1.0));
    std::fflush(stdout);
  }
  runtime.value()->shutdown();

  if (options.rss_frames == 0) return 0;
  // Resident set over a long unpaced run, in a process of its own so that nothing of the runs
  // before is counted.
  auto rss = process::run(process::Command::captured(
      "/proc/self/exe", {"--rss-only", inputs.front().raw.string(), "--rss-frames", std::to_string(options.rss_frames),
                         "--dir", work.path().string()}));
  if (!rss.ok() || !rss->status.success()) {
    fmt::print(stderr, "the resident-set run failed: {}\n", rss.ok() ? rss->err : rss.error().chain_text());
    return 1;
  }
  fmt::print("{}", rss->out);
  rusage children{};
  ::getrusage(RUSAGE_CHILDREN, &children);
  fmt::print("peak resident set of the largest CLI run: {} KiB\n", children.ru_maxrss);
  return 0;
}

}  // namespace
}  // namespace vimo::bench

int main(int argc, char** argv) { return vimo::bench::run(argc, argv); }
