// Log-file maintenance: a log grown past 8 MiB is compressed into a Zstandard copy beside it
// ("<name>.<YYYYmmddTHHMMSSZ>-<32 hex digits>.zst") and then emptied in place, so a writer that
// holds it open in append mode carries on at its new end. Runs at start-up and then every 300 s
// on a thread of its own; it logs only a warning about a log path that is not a regular file.
#pragma once

#include <sys/types.h>
#include <zstd.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "src/base/error.h"
#include "src/base/unique_fd.h"
#include "src/logging/log_paths.h"

namespace vimo {

inline constexpr std::uint64_t kLogRotateThresholdBytes = 8'388'608;  // rotated when greater
inline constexpr std::chrono::seconds kLogRotateInterval{300};
inline constexpr int kLogRotateZstdLevel = 3;

// A Zstandard compressor writing one frame into an open file through a 32 KiB output buffer.
class ZstdFileWriter {
 public:
  static Result<ZstdFileWriter> start(UniqueFd file, int level);
  ZstdFileWriter(ZstdFileWriter&&) noexcept;
  ZstdFileWriter& operator=(ZstdFileWriter&&) noexcept;
  ~ZstdFileWriter();

  Status write(std::string_view data);

 private:
  friend Result<UniqueFd> finish_zstd_file(ZstdFileWriter&& writer);
  struct State;
  explicit ZstdFileWriter(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

// Writes out all pending compressed output and ends the frame; hands back the file, still open.
// Fails with "writer will not accept any more data" when a write accepts no bytes, with the
// compressor's error text, or with "incomplete frame" when the end step reports output it
// does not produce; the file is closed on failure.
Result<UniqueFd> finish_zstd_file(ZstdFileWriter&& writer);

struct RotationOptions {
  std::uint64_t threshold_bytes = kLogRotateThresholdBytes;
  // The time in the copy's name; the system clock when empty.
  std::function<std::chrono::system_clock::time_point()> clock;
  // The 32 hexadecimal digits in the copy's name; a random version-4 UUID when empty.
  std::function<Result<std::string>()> unique_hex;
};

// The copy's file name for a log of this final name at this time.
std::string rotated_copy_name(std::string_view log_name, std::chrono::system_clock::time_point time,
                              std::string_view hex);

// Rotates the log when it is larger than the threshold: true when it did, false when no
// rotation was needed, when the log is a link or not a regular file (left alone, with a warning;
// nothing is followed in any directory), or, in a directory others may write to, anything but our
// own regular file with one link. A rotation that fails removes its copy unless the copy is
// complete.
Result<bool> rotate_log_file(const std::filesystem::path& log, const RotationOptions& options = {});

// Makes `log` (in a directory others may write to) this process's own file: kept when it already
// is a regular file of ours with one link, otherwise whatever holds the name is removed and the
// file is created anew with `mode`.
Status prepare_shared_log_file(const std::filesystem::path& log, mode_t mode = 0600);

// Wakes the rotation loop before its interval is over.
class RotationNudge {
 public:
  void nudge();
  // Waits out `interval` or until nudged (nudges count only when `take_nudges`, and those made
  // during a wait that ignores them are dropped); false once `stop` is requested.
  bool wait(std::chrono::nanoseconds interval, std::stop_token& stop, bool take_nudges = true);

 private:
  std::mutex mutex_;
  std::condition_variable_any wake_;
  bool nudged_ = false;
};

// Sleeps `interval` (or until nudged), rotates, and again, until `stop` is requested (never, in
// the agent). After a failed rotation (`last_failed` for the one before the loop) it waits out the
// whole interval: nudges do not bring a retry forward.
void log_rotation_loop(const std::filesystem::path& log, std::chrono::nanoseconds interval, std::stop_token stop,
                       const RotationOptions& options = {});
void log_rotation_loop(const std::filesystem::path& log, std::chrono::nanoseconds interval, std::stop_token stop,
                       RotationNudge& nudge, const RotationOptions& options = {}, bool last_failed = false);

// The path a process maintains: the helper log for helper roles, the service log otherwise.
std::filesystem::path maintained_log_path(bool helper);

// Rotates `log` once and starts the detached rotation thread; only the first call on one
// object has an effect.
class LogMaintenance {
 public:
  explicit LogMaintenance(std::chrono::nanoseconds interval = kLogRotateInterval, RotationOptions options = {});
  ~LogMaintenance();
  // Returns whether this call started the maintenance.
  bool start(const std::filesystem::path& log);
  // Rotates now when the log has outgrown the threshold (the process writes a flood of lines).
  void nudge();
  // Tests: stops the thread and waits for it (the agent's never stops).
  void stop();

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace vimo
