#include "src/logging/logbuf.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <ctime>

#include <openssl/evp.h>

#include "src/base/shared_dir_file.h"
#include "src/base/unique_fd.h"
#include "src/base/utf8_lossy.h"
#include "src/base/zip_writer.h"

namespace vimo {

// ---- the ring ----------------------------------------------------------------------------

void log_buffer_grow(LogRing& ring) {
  const std::size_t old_cap = ring.capacity;
  const std::size_t new_cap = old_cap == 0 ? 4 : old_cap * 2;
  auto slots = std::make_unique<LogRecord[]>(new_cap);
  for (std::size_t i = 0; i < old_cap; ++i) slots[i] = std::move(ring.slots[i]);
  ring.slots = std::move(slots);
  ring.capacity = new_cap;
  if (ring.head + ring.len <= old_cap) return;  // not wrapped
  // The entries run from `head` to the old end, then wrap to 0. Move the shorter part.
  const std::size_t head_len = old_cap - ring.head;
  const std::size_t tail_len = ring.len - head_len;
  if (tail_len <= head_len) {
    for (std::size_t i = 0; i < tail_len; ++i) ring.slots[old_cap + i] = std::move(ring.slots[i]);
  } else {
    const std::size_t new_head = new_cap - head_len;
    for (std::size_t i = head_len; i-- > 0;) {
      ring.slots[new_head + i] = std::move(ring.slots[ring.head + i]);
    }
    ring.head = new_head;
  }
}

// ---- read-out form -----------------------------------------------------------------------

std::string rfc3339_time(LogTime time) {
  using namespace std::chrono;
  auto day = floor<days>(time);
  year_month_day ymd{day};
  hh_mm_ss<nanoseconds> tod{time - day};
  auto ns = tod.subseconds().count();
  std::string out = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", static_cast<int>(ymd.year()),
                                static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                                tod.hours().count(), tod.minutes().count(), tod.seconds().count());
  if (ns != 0) {
    if (ns % 1'000'000 == 0)
      out += fmt::format(".{:03}", ns / 1'000'000);
    else if (ns % 1'000 == 0)
      out += fmt::format(".{:06}", ns / 1'000);
    else
      out += fmt::format(".{:09}", ns);
  }
  out += "+00:00";
  return out;
}

std::string format_log_line(const LogRecord& record) {
  std::string out = rfc3339_time(record.time);
  out += ' ';
  out += record.text;
  return out;
}

// ---- the buffer --------------------------------------------------------------------------

LogBuffer::LogBuffer(Clock clock, std::size_t max_entries, std::size_t max_bytes)
    : clock_(std::move(clock)), max_entries_(max_entries), max_bytes_(max_bytes) {}

void LogBuffer::append(std::string_view bytes) {
  std::string text = utf8_lossy(bytes);
  std::string_view rest = text;
  while (!rest.empty()) {
    size_t lf = rest.find('\n');
    std::string_view line = rest.substr(0, lf);
    rest = lf == std::string_view::npos ? std::string_view() : rest.substr(lf + 1);
    if (lf != std::string_view::npos && !line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.empty()) continue;
    if (line.size() > max_bytes_) {
      std::size_t cut = max_bytes_;
      while (cut > 0 && (static_cast<unsigned char>(line[cut]) & 0xC0) == 0x80) --cut;
      line = line.substr(0, cut);
      if (line.empty()) continue;
    }
    std::lock_guard<std::mutex> lock(mutex_);
    if (max_entries_ == 0 || max_bytes_ == 0) continue;
    while (ring_.len > 0 && (ring_.len >= max_entries_ || bytes_ + line.size() > max_bytes_)) {
      bytes_ -= ring_.slots[ring_.head].text.size();
      ring_.slots[ring_.head] = LogRecord{};
      ring_.head = (ring_.head + 1) % ring_.capacity;
      --ring_.len;
    }
    if (ring_.len == ring_.capacity) log_buffer_grow(ring_);
    LogTime now =
        clock_ ? clock_() : std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now());
    ring_.at(ring_.len) = LogRecord{std::string(line), now};
    ++ring_.len;
    bytes_ += line.size();
  }
}

std::vector<std::string> LogBuffer::snapshot(std::optional<LogTime> since) const {
  std::lock_guard<std::mutex> lock(mutex_);
  std::vector<std::string> out;
  out.reserve(ring_.len);
  for (std::size_t i = 0; i < ring_.len; ++i) {
    const LogRecord& r = ring_.at(i);
    if (since && r.time <= *since) continue;
    out.push_back(format_log_line(r));
  }
  return out;
}

std::size_t LogBuffer::size() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return ring_.len;
}

LogBuffer& process_log_buffer() {
  static LogBuffer* buffer = new LogBuffer();  // lives to the end of the process
  return *buffer;
}

std::vector<std::string> snapshot_log_buffer(std::optional<LogTime> since) {
  return process_log_buffer().snapshot(since);
}

// ---- the bundle --------------------------------------------------------------------------

namespace {

constexpr const char* kBufferEntry = "agent-buffer.log";
constexpr const char* kTruncatedEntry = "bundle-truncated.txt";

bool ends_with(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

bool is_regular_no_follow(const std::filesystem::path& p) {
  struct stat st {};
  return ::lstat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// The base files and their compressed copies, sorted by path.
std::vector<std::filesystem::path> bundle_candidates(const std::vector<std::filesystem::path>& bases) {
  std::vector<std::filesystem::path> out;
  for (const auto& base : bases) {
    out.push_back(base);
    std::string name = base.filename().string();
    auto dir = base.parent_path();
    if (dir.empty() || name.empty() || !is_valid_utf8(name)) continue;
    DIR* d = ::opendir(dir.c_str());
    if (d == nullptr) continue;
    const std::string prefix = name + ".";
    while (dirent* e = ::readdir(d)) {
      std::string entry = utf8_lossy(e->d_name);
      if (entry.size() < prefix.size() || entry.compare(0, prefix.size(), prefix) != 0 || !ends_with(entry, ".zst")) {
        continue;
      }
      auto path = dir / e->d_name;
      if (is_regular_no_follow(path)) out.push_back(std::move(path));
    }
    ::closedir(d);
  }
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

enum class ReadOutcome { Read, Skipped, TooLarge };

// The file for reading: a regular file, no link followed; in a directory others may write to, only
// our own with one link (anyone there could place a copy's name or link a file of ours to one).
UniqueFd open_for_bundle(const std::filesystem::path& path) {
  auto dir = SharedDir::open(path.parent_path());
  if (!dir.ok()) return {};
  if (dir->shared()) {
    auto own = dir->open_own(path.filename().string(), O_RDONLY, ::geteuid());
    return own.ok() ? std::move(*own) : UniqueFd();
  }
  return UniqueFd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
}

// Reads a regular file (no link followed) when its size fits in `room` bytes, and never more
// than `room` bytes of it.
ReadOutcome read_if_fits(const std::filesystem::path& path, std::uint64_t room, std::string& out) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return ReadOutcome::Skipped;
  UniqueFd fd = open_for_bundle(path);
  if (!fd) return ReadOutcome::Skipped;
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return ReadOutcome::Skipped;
  auto size = static_cast<std::uint64_t>(st.st_size);
  if (size > room) return ReadOutcome::TooLarge;
  out.clear();
  out.resize(static_cast<size_t>(size));
  size_t done = 0;
  while (done < out.size()) {
    ssize_t n = ::read(fd.get(), out.data() + done, out.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return ReadOutcome::Skipped;
    if (n == 0) break;  // the file shrank while it was read
    done += static_cast<size_t>(n);
  }
  out.resize(done);
  return ReadOutcome::Read;
}

}  // namespace

Result<std::string> build_log_bundle(const std::vector<std::string>& lines, const LogBundleOptions& options) {
  auto candidates = bundle_candidates(options.base_files);

  VIMO_TRY(auto zip, ZipWriter::create());
  std::string joined;
  for (size_t i = 0; i < lines.size(); ++i) {
    if (i > 0) joined += '\n';
    joined += lines[i];
  }
  std::uint64_t total = joined.size();
  VIMO_CHECK(zip.start_entry(kBufferEntry, ZipMethod::Deflate));
  VIMO_CHECK(zip_entry_write(zip, joined));
  joined = {};

  std::vector<std::string> left_out;
  std::string data;
  for (const auto& path : candidates) {
    std::string name = path.filename().string();
    if (name.empty() || !is_valid_utf8(name)) continue;
    std::uint64_t room = total >= options.input_cap_bytes ? 0 : options.input_cap_bytes - total;
    switch (read_if_fits(path, room, data)) {
      case ReadOutcome::Skipped:
        continue;
      case ReadOutcome::TooLarge:
        left_out.push_back(name);
        continue;
      case ReadOutcome::Read:
        break;
    }
    VIMO_CHECK(zip.start_entry(name, ends_with(name, ".zst") ? ZipMethod::Store : ZipMethod::Deflate));
    VIMO_CHECK(zip_entry_write(zip, data));
    total += data.size();
  }
  data = {};

  if (!left_out.empty()) {
    std::string text = fmt::format("Skipped files beyond {} input bytes:\n", options.input_cap_bytes);
    for (const auto& n : left_out) text += n + "\n";
    VIMO_CHECK(zip.start_entry(kTruncatedEntry, ZipMethod::Deflate));
    VIMO_CHECK(zip_entry_write(zip, text));
  }
  return zip.finish();
}

Result<std::string> encode_log_bundle(std::vector<std::string> lines, const LogBundleOptions& options) {
  auto archive = build_log_bundle(lines, options);
  lines = {};
  if (!archive.ok()) return std::move(archive).error();
  return base64_encode(*archive);
}

}  // namespace vimo
