// The in-memory log buffer (the newest 4000 log lines of this process, each with the time it
// arrived) and the log bundle (a ZIP archive of those lines and the log files, for an operator).
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "src/base/base64.h"
#include "src/base/error.h"
#include "src/logging/log_paths.h"

namespace vimo {

inline constexpr std::size_t kLogBufferCapacity = 4000;
// The bytes of text the buffer holds at most; the oldest lines go first.
inline constexpr std::size_t kLogBufferMaxBytes = 8 * 1'048'576;
inline constexpr std::uint64_t kLogBundleInputCapBytes = 25'165'824;  // 24 MiB

using LogTime = std::chrono::sys_time<std::chrono::nanoseconds>;

// One buffered line: its text without the line terminator (never empty) and when it arrived.
struct LogRecord {
  std::string text;
  LogTime time;
};

// The buffer's ring storage: entries in arrival order from `head`, wrapping at the capacity.
struct LogRing {
  std::unique_ptr<LogRecord[]> slots;
  std::size_t capacity = 0;
  std::size_t head = 0;
  std::size_t len = 0;

  LogRecord& at(std::size_t i) { return slots[(head + i) % capacity]; }
  const LogRecord& at(std::size_t i) const { return slots[(head + i) % capacity]; }
};

// Grows a full ring: at least doubles its capacity (the first growth gives 4 entries) and moves
// the wrapped part so the entries stay in arrival order.
void log_buffer_grow(LogRing& ring);

// The read-out line of an entry: its time in RFC 3339 form, a blank, its text.
std::string format_log_line(const LogRecord& record);
// YYYY-MM-DDTHH:MM:SS, a fraction of 3, 6 or 9 digits (the shortest that is exact; none for a
// whole second), then "+00:00".
std::string rfc3339_time(LogTime time);

class LogBuffer {
 public:
  using Clock = std::function<LogTime()>;
  // `clock` stamps arriving lines; the system clock when empty.
  explicit LogBuffer(Clock clock = {}, std::size_t max_entries = kLogBufferCapacity,
                     std::size_t max_bytes = kLogBufferMaxBytes);

  // Takes the bytes of formatted events: decodes them as UTF-8 (invalid sequences become
  // U+FFFD), splits them into lines (a CR before an LF is dropped, empty lines are dropped) and
  // appends each line, dropping the oldest entries while the buffer holds too many lines or bytes
  // (a line longer than the byte limit keeps its beginning).
  void append(std::string_view bytes);
  // The read-out lines, oldest first, of the entries newer than `since` (all when absent).
  std::vector<std::string> snapshot(std::optional<LogTime> since = std::nullopt) const;
  std::size_t size() const;

 private:
  Clock clock_;
  std::size_t max_entries_;
  std::size_t max_bytes_;
  mutable std::mutex mutex_;
  std::size_t bytes_ = 0;
  LogRing ring_;
};

// The process-wide buffer, created on first use.
LogBuffer& process_log_buffer();
std::vector<std::string> snapshot_log_buffer(std::optional<LogTime> since);

struct LogBundleOptions {
  // The log files collected, each with its compressed copies ("<name>.*.zst" beside it).
  std::vector<std::filesystem::path> base_files = {kServiceLogPath, kHelperLogPath, kServiceErrorLogPath};
  std::uint64_t input_cap_bytes = kLogBundleInputCapBytes;
};

// The log bundle: a ZIP archive holding "agent-buffer.log" (the lines joined by line feeds),
// then every log file and compressed copy that is a regular file (links are not followed; in a
// directory others may write to, only our own with one link) and still fits under the input cap, by final name, and
// "bundle-truncated.txt" naming the files left out, if any. ".zst" entries are stored, the others deflated; every entry
// is dated 1980-01-01 00:00:00.
Result<std::string> build_log_bundle(const std::vector<std::string>& lines, const LogBundleOptions& options = {});
// The blocking job of a log request: the bundle in standard Base64 (padded).
Result<std::string> encode_log_bundle(std::vector<std::string> lines, const LogBundleOptions& options = {});

}  // namespace vimo
