// This host's stand-in for ScreenCaptureKit: the simulated Mac's displays, pictures drawn (or
// replayed) on a delivery thread of each stream's own.
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <sstream>
#include <thread>
#include <utility>

#include "shared/json/value.h"
#include "src/base/unique_fd.h"
#include "src/platform/frameworks/displays_standin.h"
#include "src/platform/frameworks/frame_pattern.h"
#include "src/platform/frameworks/screen_capture.h"
#include "src/platform/frameworks/standin_directory.h"

namespace vimo::frameworks::sck {
namespace {

constexpr const char* kStreamErrorDomain = "com.apple.ScreenCaptureKit.SCStreamErrorDomain";

Error declined() {
  return Error{"The user declined TCCs for application, window, display capture", kStreamErrorDomain, -3801};
}

// The Screen Recording grant of the simulated Mac, whatever the preflight call would say.
bool screen_recording_granted() {
  std::ifstream in(standin_directory() / "tcc.json", std::ios::binary);
  if (!in) return false;
  std::ostringstream ss;
  ss << in.rdbuf();
  auto parsed = json::parse_json_value_str(ss.str());
  if (!parsed.ok()) return false;
  const auto* v = parsed->get("screen_recording");
  return v != nullptr && v->is_true();
}

// Requests that are never answered: the framework holds their handlers for the life of the process.
struct Unanswered {
  std::mutex mutex;
  std::vector<std::shared_ptr<void>> handlers;
};

Unanswered& unanswered() {
  static Unanswered u;
  return u;
}

template <typename F>
void hold_forever(F handler) {
  auto& u = unanswered();
  std::lock_guard lock(u.mutex);
  u.handlers.push_back(std::make_shared<F>(std::move(handler)));
}

// Runs a completion on a framework thread, as the framework's own queues would.
void on_framework_thread(std::function<void()> fn) { std::thread(std::move(fn)).detach(); }

// The frames handed out to on-request displays and not yet delivered, by stand-in directory and
// display id.
class FrameHandouts {
 public:
  using Key = std::pair<std::string, std::uint32_t>;

  void give(const Key& key, std::uint64_t count) {
    {
      std::lock_guard lock(mutex_);
      left_[key] += count;
    }
    handed_out_.notify_all();
  }

  // Waits for a frame handed out to `key` and takes it; false once `stopped` is set (then wake()).
  bool take(const Key& key, const std::atomic<bool>& stopped) {
    std::unique_lock lock(mutex_);
    handed_out_.wait(lock, [&] { return stopped.load() || left_[key] > 0; });
    if (stopped.load()) return false;
    --left_[key];
    return true;
  }

  // Wakes every waiting stream so that it sees its stop.
  void wake() {
    { std::lock_guard lock(mutex_); }
    handed_out_.notify_all();
  }

 private:
  std::mutex mutex_;
  std::condition_variable handed_out_;
  std::map<Key, std::uint64_t> left_;
};

FrameHandouts& handouts() {
  static FrameHandouts h;
  return h;
}

class StandinPixelBuffer final : public PixelBuffer {
 public:
  StandinPixelBuffer(std::size_t width, std::size_t height, std::size_t stride)
      : width_(width), height_(height), stride_(stride), data_(stride * height) {}
  // A surface over memory that `keep` holds alive (a replayed frame, tight rows): no copy.
  StandinPixelBuffer(std::size_t width, std::size_t height, const std::uint8_t* pixels,
                     std::shared_ptr<const void> keep)
      : width_(width), height_(height), stride_(width * 4), borrowed_(pixels), keep_(std::move(keep)) {}

  std::int32_t lock_base_address(std::uint32_t) override {
    locks_.fetch_add(1);
    return 0;
  }
  std::int32_t unlock_base_address(std::uint32_t) override {
    if (locks_.load() == 0) return -6661;  // kCVReturnInvalidArgument
    locks_.fetch_sub(1);
    return 0;
  }
  std::size_t width() const override { return width_; }
  std::size_t height() const override { return height_; }
  std::size_t bytes_per_row() const override { return stride_; }
  const void* base_address() const override {
    if (locks_.load() == 0) return nullptr;
    return borrowed_ ? borrowed_ : data_.data();
  }

  std::uint8_t* pixels() { return data_.data(); }
  bool has_shape(std::size_t width, std::size_t height, std::size_t stride) const {
    return width == width_ && height == height_ && stride == stride_;
  }

 private:
  std::size_t width_;
  std::size_t height_;
  std::size_t stride_;
  std::vector<std::uint8_t> data_;
  const std::uint8_t* borrowed_ = nullptr;
  std::shared_ptr<const void> keep_;
  std::atomic<int> locks_{0};
};

// A stream's pixel buffers, reused as the framework reuses its surfaces: a buffer that nothing
// holds any more (its sample has been handled) serves a later frame of its shape, so a frame costs
// no allocation or fresh pages. Buffers of the stream's shape are kept, as many as its queue depth.
class PixelBufferPool {
 public:
  std::shared_ptr<StandinPixelBuffer> take(std::size_t width, std::size_t height, std::size_t stride) {
    // Only the delivery thread makes references to these buffers: one held by nobody else stays so.
    for (auto& b : kept_) {
      if (b && b.use_count() == 1 && b->has_shape(width, height, stride)) return b;
    }
    auto made = std::make_shared<StandinPixelBuffer>(width, height, stride);
    for (auto& b : kept_) {
      if (!b || b.use_count() == 1 || !b->has_shape(width, height, stride)) {
        b = made;
        break;
      }
    }
    return made;
  }

 private:
  std::array<std::shared_ptr<StandinPixelBuffer>, 3> kept_;
};

// A replayed file, mapped once for the stream's life. Its frames are handed out as they lie in the
// mapping (tight rows), as the framework hands out its surfaces: no read call, page-cache lookup or
// copy per frame. The file's size is checked again for every frame, so a file cut short while it is
// replayed gives no frame rather than a fault.
class ReplayFile : public std::enable_shared_from_this<ReplayFile> {
 public:
  explicit ReplayFile(const std::string& path) : fd_(::open(path.c_str(), O_RDONLY | O_CLOEXEC)) {
    struct stat st {};
    if (!fd_ || ::fstat(fd_.get(), &st) != 0 || st.st_size <= 0) return;
    void* at =
        ::mmap(nullptr, static_cast<std::size_t>(st.st_size), PROT_READ, MAP_PRIVATE | MAP_POPULATE, fd_.get(), 0);
    if (at == MAP_FAILED) return;
    data_ = static_cast<const std::uint8_t*>(at);
    size_ = static_cast<std::size_t>(st.st_size);
  }
  ~ReplayFile() {
    if (data_) ::munmap(const_cast<std::uint8_t*>(data_), size_);
  }
  ReplayFile(const ReplayFile&) = delete;
  ReplayFile& operator=(const ReplayFile&) = delete;

  // Frame `n` (round and round) of a width × height picture; null when the file has no whole frame
  // or is now shorter than the frame's end.
  std::shared_ptr<StandinPixelBuffer> frame(std::uint64_t n, std::size_t width, std::size_t height) const {
    const std::size_t frame_bytes = width * 4 * height;
    if (!data_ || frame_bytes == 0) return nullptr;
    const std::size_t count = size_ / frame_bytes;
    if (count == 0) return nullptr;
    const std::size_t offset = static_cast<std::size_t>(n % count) * frame_bytes;
    struct stat st {};
    if (::fstat(fd_.get(), &st) != 0 || st.st_size < 0 || static_cast<std::size_t>(st.st_size) < offset + frame_bytes) {
      return nullptr;
    }
    return std::make_shared<StandinPixelBuffer>(width, height, data_ + offset, shared_from_this());
  }

 private:
  UniqueFd fd_;
  const std::uint8_t* data_ = nullptr;
  std::size_t size_ = 0;
};

std::uint64_t now_us() {
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::system_clock::now().time_since_epoch())
          .count());
}

class StandinStream final : public Stream {
 public:
  StandinStream(Display display, StreamConfiguration configuration)
      : display_(display), configuration_(configuration) {}

  ~StandinStream() override {
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
      stopped_.store(true);
    }
    wake_.notify_all();
    handouts().wake();
    if (delivery_.joinable()) delivery_.join();
  }

  std::optional<Error> add_stream_output(std::shared_ptr<StreamOutput> output, OutputType type) override {
    if (standin::read_simulated_mac().faults.start == "add_output") {
      return Error{"The stream output could not be added", kStreamErrorDomain, -3802};
    }
    std::lock_guard lock(mutex_);
    if (type == OutputType::Screen) output_ = std::move(output);
    return std::nullopt;
  }

  void start_capture(std::function<void(std::optional<Error>)> completion) override {
    auto mac = standin::read_simulated_mac();
    if (mac.faults.start == "hang") {
      hold_forever(std::move(completion));
      return;
    }
    std::optional<Error> failure;
    auto display = standin::find_display(mac, display_.display_id);
    if (mac.faults.start == "fail") {
      failure = Error{"Failed to start the stream", kStreamErrorDomain, -3805};
    } else if (!screen_recording_granted()) {
      failure = declined();
    } else if (!display) {
      failure = Error{"The display is not available", kStreamErrorDomain, -3815};
    }
    if (!failure) {
      std::lock_guard lock(mutex_);
      handout_key_ = FrameHandouts::Key{standin_directory().string(), display->id};
      if (!delivery_.joinable()) delivery_ = std::thread([this, d = *display] { deliver(d); });
    }
    on_framework_thread([completion = std::move(completion), failure] { completion(failure); });
  }

 private:
  // The pixel buffer of frame `n`.
  std::shared_ptr<StandinPixelBuffer> picture(const standin::SimulatedDisplay& d, std::uint64_t n,
                                              const ReplayFile* replay) {
    std::uint32_t w = configuration_.width;
    std::uint32_t h = configuration_.height;
    if (d.resize_after && n >= *d.resize_after) {
      w = d.resize_width;
      h = d.resize_height;
    }
    if (d.replay) {
      w = d.replay->width;
      h = d.replay->height;
    }
    if (w == 0 || h == 0) return nullptr;
    if (d.replay) return replay ? replay->frame(n, w, h) : nullptr;
    const std::size_t stride = std::size_t{w} * 4 + d.row_padding;
    auto buffer = buffers_.take(w, h, stride);
    render_frame(d.picture, d.id, static_cast<std::uint32_t>(n), now_us(), w, h, stride, buffer->pixels());
    return buffer;
  }

  void deliver(standin::SimulatedDisplay d) {
    using Clock = std::chrono::steady_clock;
    auto interval = std::chrono::duration<double>(1.0 / d.fps);
    const auto& min = configuration_.minimum_frame_interval;
    if (min.timescale > 0) {
      interval = std::max(interval, std::chrono::duration<double>(static_cast<double>(min.value) / min.timescale));
    }
    const auto step = std::chrono::duration_cast<Clock::duration>(interval);
    std::shared_ptr<const ReplayFile> replay;
    if (d.replay) replay = std::make_shared<ReplayFile>(d.replay->file);
    auto next = Clock::now();
    for (std::uint64_t n = 0;; ++n) {
      std::shared_ptr<StreamOutput> output;
      {
        std::unique_lock lock(mutex_);
        if (d.frames && n >= *d.frames) {
          wake_.wait(lock, [&] { return stopping_; });
        }
        if (stopping_) return;
        output = output_;
      }
      if (d.on_request) {
        if (!handouts().take(handout_key_, stopped_)) return;
        std::lock_guard lock(mutex_);
        output = output_;
      }
      auto buffer = picture(d, n, replay.get());
      if (buffer && output) output->did_output_sample_buffer(SampleBuffer{buffer}, OutputType::Screen);
      if (d.on_request) continue;
      next += step;
      const auto now = Clock::now();
      if (next < now) next = now;  // a slow picture delays the next one, never bunches them
      std::unique_lock lock(mutex_);
      if (wake_.wait_until(lock, next, [&] { return stopping_; })) return;
    }
  }

  const Display display_;
  const StreamConfiguration configuration_;
  std::mutex mutex_;
  std::condition_variable wake_;
  bool stopping_ = false;
  std::atomic<bool> stopped_{false};  // stopping_, for the wait for a frame handed out
  FrameHandouts::Key handout_key_;
  std::shared_ptr<StreamOutput> output_;
  PixelBufferPool buffers_;  // the delivery thread's alone
  std::thread delivery_;
};

}  // namespace

void get_shareable_content(ShareableContentHandler completion) {
  auto mac = standin::read_simulated_mac();
  const std::string& fault = mac.faults.probe;
  if (fault == "hang") {
    hold_forever(std::move(completion));
    return;
  }
  std::shared_ptr<const ShareableContent> content;
  std::optional<Error> error;
  if (fault == "fail") {
    error = Error{"The operation could not be completed", kStreamErrorDomain, -3805};
  } else if (!screen_recording_granted()) {
    error = declined();
  } else if (fault != "no_content") {
    auto made = std::make_shared<ShareableContent>();
    for (const auto& d : mac.displays) {
      if (d.shareable) made->displays.push_back(Display{d.id, d.capture_width, d.capture_height});
    }
    content = std::move(made);
  }
  on_framework_thread([completion = std::move(completion), content, error] { completion(content, error); });
}

std::unique_ptr<Stream> Stream::create(const Display& display, const StreamConfiguration& configuration) {
  return std::make_unique<StandinStream>(display, configuration);
}

}  // namespace vimo::frameworks::sck

namespace vimo::frameworks::standin {

void hand_out_frames(std::uint32_t display_id, std::uint64_t count) {
  sck::handouts().give(sck::FrameHandouts::Key{standin_directory().string(), display_id}, count);
}

}  // namespace vimo::frameworks::standin
