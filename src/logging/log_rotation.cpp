#include "src/logging/log_rotation.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <mutex>
#include <system_error>
#include <thread>

#include "src/base/random_uuid.h"
#include "src/base/shared_dir_file.h"
#include "src/base/utf8_lossy.h"
#include "src/logging/logging.h"

namespace vimo {

namespace {

constexpr size_t kZstdOutputBytes = 32 * 1024;
constexpr size_t kReadChunkBytes = 8 * 1024;

AgentError errno_error(int err, std::string context) { return AgentError::from_errno(err).context(std::move(context)); }

constexpr std::string_view kLogTarget = "vimo_agent::logging";

std::string_view file_kind(mode_t mode) {
  if (S_ISLNK(mode)) return "symbolic link";
  if (S_ISFIFO(mode)) return "FIFO";
  if (S_ISCHR(mode)) return "character device";
  if (S_ISBLK(mode)) return "block device";
  if (S_ISDIR(mode)) return "directory";
  if (S_ISSOCK(mode)) return "socket";
  return "not a regular file";
}

}  // namespace

// ---- the compressing writer --------------------------------------------------------------

struct ZstdFileWriter::State {
  UniqueFd file;
  ZSTD_CCtx* cctx = nullptr;
  std::vector<char> out = std::vector<char>(kZstdOutputBytes);
  size_t pending = 0;  // bytes of `out` not yet written

  ~State() {
    if (cctx != nullptr) ZSTD_freeCCtx(cctx);
  }

  // Writes the pending output, repeating writes a signal interrupted.
  Status drain() {
    size_t done = 0;
    while (done < pending) {
      ssize_t n = ::write(file.get(), out.data() + done, pending - done);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return AgentError::from_errno(errno);
      if (n == 0) return error_from_message("writer will not accept any more data");
      done += static_cast<size_t>(n);
    }
    pending = 0;
    return {};
  }
};

ZstdFileWriter::ZstdFileWriter(std::unique_ptr<State> state) : state_(std::move(state)) {}
ZstdFileWriter::ZstdFileWriter(ZstdFileWriter&&) noexcept = default;
ZstdFileWriter& ZstdFileWriter::operator=(ZstdFileWriter&&) noexcept = default;
ZstdFileWriter::~ZstdFileWriter() = default;

Result<ZstdFileWriter> ZstdFileWriter::start(UniqueFd file, int level) {
  auto state = std::make_unique<State>();
  state->file = std::move(file);
  state->cctx = ZSTD_createCCtx();
  if (state->cctx == nullptr) return error_from_message("failed to create the Zstandard compressor");
  size_t r = ZSTD_CCtx_setParameter(state->cctx, ZSTD_c_compressionLevel, level);
  if (ZSTD_isError(r)) return AgentError::from_source(ZSTD_getErrorName(r));
  return ZstdFileWriter(std::move(state));
}

Status ZstdFileWriter::write(std::string_view data) {
  auto& s = *state_;
  ZSTD_inBuffer in{data.data(), data.size(), 0};
  while (in.pos < in.size) {
    ZSTD_outBuffer out{s.out.data() + s.pending, s.out.size() - s.pending, 0};
    size_t r = ZSTD_compressStream2(s.cctx, &out, &in, ZSTD_e_continue);
    if (ZSTD_isError(r)) return AgentError::from_source(ZSTD_getErrorName(r));
    s.pending += out.pos;
    if (s.pending == s.out.size()) VIMO_CHECK(s.drain());
  }
  return {};
}

Result<UniqueFd> finish_zstd_file(ZstdFileWriter&& writer) {
  std::unique_ptr<ZstdFileWriter::State> s = std::move(writer.state_);  // closed on failure
  VIMO_CHECK(s->drain());
  ZSTD_inBuffer in{nullptr, 0, 0};
  while (true) {
    ZSTD_outBuffer out{s->out.data(), s->out.size(), 0};
    size_t remaining = ZSTD_compressStream2(s->cctx, &out, &in, ZSTD_e_end);
    if (ZSTD_isError(remaining)) return AgentError::from_source(ZSTD_getErrorName(remaining));
    if (out.pos == 0 && remaining != 0) return error_from_message("incomplete frame");
    s->pending = out.pos;
    VIMO_CHECK(s->drain());
    if (remaining == 0) break;
  }
  return std::move(s->file);
}

// ---- names -------------------------------------------------------------------------------

std::string rotated_copy_name(std::string_view log_name, std::chrono::system_clock::time_point time,
                              std::string_view hex) {
  std::time_t t = std::chrono::system_clock::to_time_t(time);
  std::tm tm{};
  ::gmtime_r(&t, &tm);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y%m%dT%H%M%SZ", &tm);
  return fmt::format("{}.{}-{}.zst", log_name, stamp, hex);
}

// ---- rotation ----------------------------------------------------------------------------

namespace {

// A copy that is not complete goes again: a full disk would otherwise gather an empty or partial
// copy per attempt.
struct CopyOnFailure {
  const SharedDir& dir;
  std::string name;
  bool keep = false;
  ~CopyOnFailure() {
    if (!keep) (void)dir.remove(name);
  }
};

}  // namespace

Result<bool> rotate_log_file(const std::filesystem::path& log, const RotationOptions& options) {
  const auto dir_path = log.parent_path();
  auto opened_dir = SharedDir::open(dir_path);
  if (!opened_dir.ok()) {
    if (opened_dir.error().code() == std::errc::no_such_file_or_directory) return false;
    return std::move(opened_dir).error();
  }
  const SharedDir dir = std::move(*opened_dir);
  // In a directory others may write to (the helper log's /tmp) a name can be planted by another
  // user: only our own single-link files are touched there, through a descriptor checked first.
  const bool shared_dir = dir.shared();
  const uid_t me = ::geteuid();
  const std::string log_name = log.filename().string();

  // 1-2. Size check. Nothing at a log path is followed, in any directory: a link there would
  // have its target copied and emptied, and a FIFO or device would never end.
  struct stat st {};
  if (::lstat(log.c_str(), &st) != 0) {
    if (errno == ENOENT) return false;
    return errno_error(errno, fmt::format("reading metadata of {}", log.string()));
  }
  if (!S_ISREG(st.st_mode)) {
    VIMO_WARN(kLogTarget, "log path is not a regular file; leaving it alone", log::disp("path", log.string()),
              log::disp("kind", file_kind(st.st_mode)));
    return false;
  }
  if (shared_dir && !check_own_file(st, me, log).ok()) return false;
  if (static_cast<std::uint64_t>(st.st_size) <= options.threshold_bytes) return false;

  // 3. The log, for reading (and, where others may write, for emptying through the same checked
  // descriptor).
  UniqueFd in;
  if (shared_dir) {
    auto own = dir.open_own(log_name, O_RDWR, me);
    if (!own.ok()) return std::move(own).error();
    in = std::move(*own);
  } else {
    in.reset(::open(log.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
    if (!in) return errno_error(errno, fmt::format("opening {}", log.string()));
  }
  struct stat in_st {};
  if (::fstat(in.get(), &in_st) != 0 || in_st.st_dev != st.st_dev || in_st.st_ino != st.st_ino) {
    return error_fmt("{} changed while it was rotated", log.string());
  }

  // 4. The copy's name.
  std::string name = log_name;
  if (name.empty() || !is_valid_utf8(name)) name = "vimo.log";
  auto now = options.clock ? options.clock() : std::chrono::system_clock::now();
  VIMO_TRY(std::string hex, options.unique_hex ? options.unique_hex() : random_uuid_hex());
  const std::string copy_name = rotated_copy_name(name, now, hex);
  auto copy_path = (dir_path.empty() ? std::filesystem::path() : dir_path) / copy_name;

  // 5. The copy: always a new file where others may write, only we may read it there.
  UniqueFd copy;
  if (shared_dir) {
    VIMO_TRY(copy, dir.create_new(copy_name, O_WRONLY, 0600));
  } else {
    copy.reset(::open(copy_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0666));
    if (!copy) return errno_error(errno, fmt::format("creating {}", copy_path.string()));
  }
  CopyOnFailure unfinished{dir, copy_name};

  // 6. The compressor.
  VIMO_TRY(auto writer, ZstdFileWriter::start(std::move(copy), kLogRotateZstdLevel));

  // 7. Copy through the compressor.
  char buf[kReadChunkBytes];
  while (true) {
    ssize_t n = ::read(in.get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return errno_error(errno, fmt::format("reading {}", log.string()));
    if (n == 0) break;
    VIMO_CHECK(writer.write(std::string_view(buf, static_cast<size_t>(n))));
  }

  // 8. End the frame and close the copy.
  VIMO_TRY(UniqueFd finished, finish_zstd_file(std::move(writer)));
  if (::close(finished.release()) != 0) {
    return errno_error(errno, fmt::format("closing {}", copy_path.string()));
  }
  unfinished.keep = true;  // complete: it holds the log's lines even if the log cannot be emptied

  // 9. Empty the log in place; a writer in append mode carries on at the new end.
  if (shared_dir) {
    if (::ftruncate(in.get(), 0) != 0) return errno_error(errno, fmt::format("truncating {}", log.string()));
    return true;
  }
  in.reset();
  UniqueFd out(::open(log.c_str(), O_WRONLY | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0666));
  if (!out) return errno_error(errno, fmt::format("truncating {}", log.string()));
  struct stat out_st {};
  if (::fstat(out.get(), &out_st) != 0 || !S_ISREG(out_st.st_mode)) {
    return error_fmt("{} is not our own regular file", log.string());
  }
  if (::ftruncate(out.get(), 0) != 0) return errno_error(errno, fmt::format("truncating {}", log.string()));
  return true;
}

Status prepare_shared_log_file(const std::filesystem::path& log, mode_t mode) {
  VIMO_TRY(SharedDir dir, SharedDir::open(log.parent_path()));
  VIMO_TRY(UniqueFd fd, dir.claim(log.filename().string(), O_WRONLY | O_APPEND, mode));
  return {};
}

void log_rotation_loop(const std::filesystem::path& log, std::chrono::nanoseconds interval, std::stop_token stop,
                       const RotationOptions& options) {
  RotationNudge own;
  log_rotation_loop(log, interval, std::move(stop), own, options);
}

void RotationNudge::nudge() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    nudged_ = true;
  }
  wake_.notify_one();
}

bool RotationNudge::wait(std::chrono::nanoseconds interval, std::stop_token& stop, bool take_nudges) {
  std::unique_lock<std::mutex> lock(mutex_);
  // Waits out the whole interval (spurious wake-ups resume the wait) unless nudged or stopped.
  (void)wake_.wait_for(lock, stop, interval, [this, take_nudges] { return take_nudges && nudged_; });
  nudged_ = false;
  return !stop.stop_requested();
}

void log_rotation_loop(const std::filesystem::path& log, std::chrono::nanoseconds interval, std::stop_token stop,
                       RotationNudge& nudge, const RotationOptions& options, bool last_failed) {
  // After a failure (a full disk, say) the next attempt is the next period's, however much
  // output nudges meanwhile.
  while (nudge.wait(interval, stop, !last_failed)) last_failed = !rotate_log_file(log, options).ok();
}

std::filesystem::path maintained_log_path(bool helper) { return helper ? kHelperLogPath : kServiceLogPath; }

struct LogMaintenance::State {
  std::chrono::nanoseconds interval;
  RotationOptions options;
  std::atomic<bool> started{false};
  RotationNudge nudge;
  std::jthread thread;
};

LogMaintenance::LogMaintenance(std::chrono::nanoseconds interval, RotationOptions options)
    : state_(std::make_unique<State>()) {
  state_->interval = interval;
  state_->options = std::move(options);
}

LogMaintenance::~LogMaintenance() { stop(); }

bool LogMaintenance::start(const std::filesystem::path& log) {
  if (state_->started.exchange(true)) return false;
  const bool failed = !rotate_log_file(log, state_->options).ok();
  try {
    state_->thread = std::jthread([log, failed, s = state_.get()](std::stop_token stop) {
      log_rotation_loop(log, s->interval, std::move(stop), s->nudge, s->options, failed);
    });
  } catch (const std::system_error&) {
    std::fputs("failed to spawn thread\n", stderr);
    std::abort();
  }
  return true;
}

void LogMaintenance::nudge() { state_->nudge.nudge(); }

void LogMaintenance::stop() {
  if (state_ && state_->thread.joinable()) {
    state_->thread.request_stop();
    state_->thread.join();
  }
}

}  // namespace vimo

namespace vimo::log {

void init_log_file(bool helper) {
  // Process-wide and never stopped: the threads run for the life of the process.
  static LogMaintenance* maintenance = new LogMaintenance();
  if (maintenance->start(maintained_log_path(helper))) {
    // A flood of lines gets the log rotated as it grows, not only every interval.
    if (Subscriber* s = current_subscriber())
      s->watch_output(kLogRotateThresholdBytes / 2, [] { maintenance->nudge(); });
  }
  if (helper) return;
  // The service creates the helpers' log (as root, before the helper's user is taken on), and a
  // helper may not rotate a file it does not own there: the service rotates it too.
  static LogMaintenance* helper_log = new LogMaintenance();
  helper_log->start(kHelperLogPath);
}

}  // namespace vimo::log
