#include "src/admin/patch_queue_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <system_error>

#include <fmt/format.h>

#include "shared/base/utf8.h"
#include "src/base/error_context.h"
#include "src/base/file_write.h"
#include "src/base/unique_fd.h"
#include "src/logging/logging.h"
#include "src/platform/full_fsync.h"

namespace vimo {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kLogTarget = "vimo_agent::patch_queue";
constexpr std::string_view kFileName = "patch-queue.json";

std::error_code errno_code(int err) { return {err, std::generic_category()}; }

void warn_unusable(const fs::path& file, std::string_view reason) {
  VIMO_WARN(kLogTarget, "ignoring unusable patch queue file", log::disp("path", file.string()),
            log::disp("reason", reason));
}

// The file's text, read without waiting (a FIFO or device there cannot hold the agent), never
// through a link, from a regular file of at most the cap; none when it is missing or unusable (the
// unusable ones with a warning).
std::optional<std::string> read_text(const fs::path& file) {
  UniqueFd fd(::open(file.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!fd) {
    if (errno == ELOOP) warn_unusable(file, "it is a symbolic link");
    return std::nullopt;
  }
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return std::nullopt;
  if (!S_ISREG(st.st_mode)) {
    warn_unusable(file, "it is not a regular file");
    return std::nullopt;
  }
  const auto too_large = [&] {
    warn_unusable(file, fmt::format("it is larger than {} bytes", kMaxPatchQueueFileBytes));
  };
  if (static_cast<std::uint64_t>(st.st_size) > kMaxPatchQueueFileBytes) {
    too_large();
    return std::nullopt;
  }
  std::string text;
  char buf[16384];
  while (true) {
    const ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::nullopt;
    if (n == 0) return text;
    if (text.size() + static_cast<std::size_t>(n) > kMaxPatchQueueFileBytes) {
      too_large();
      return std::nullopt;
    }
    text.append(buf, static_cast<std::size_t>(n));
  }
}

void remove_quietly(const fs::path& file) {
  std::error_code ignored;
  fs::remove(file, ignored);
}

// Writes the text to `path` and flushes it to stable storage; the first failure's error code.
// Whatever is at `path` already (a FIFO or a link included) is replaced, not opened.
std::error_code write_flushed(const fs::path& path, std::string_view text) {
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) return errno_code(errno);
  UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666));
  if (!fd) return errno_code(errno);
  if (auto ec = write_all(fd.get(), text)) return ec;
  if (auto ec = platform::full_fsync(fd.get())) return ec;
  if (::close(fd.release()) != 0) return errno_code(errno);
  return {};
}

void flush_directory(const fs::path& directory) {
  UniqueFd fd(::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (fd) (void)platform::full_fsync(fd.get());
}

}  // namespace

std::optional<fs::path> patch_queue_path(const fs::path& config_path) {
  if (!config_path.has_parent_path()) return std::nullopt;
  return config_path.parent_path() / kFileName;
}

fs::path patch_queue_temporary_path(const fs::path& file) {
  fs::path tmp = file;
  tmp.replace_extension("json.tmp");
  return tmp;
}

Persisted load_patch_queue(const fs::path& file) {
  std::optional<std::string> text = read_text(file);
  if (!text || !is_valid_utf8(*text)) return Persisted{};
  auto parsed = parse_patch_queue_file(*text);
  if (parsed.ok()) return std::move(*parsed);
  VIMO_WARN(kLogTarget, "discarding unreadable patch queue", log::disp("path", file.string()),
            log::disp("err", parsed.error().text()));
  remove_quietly(file);
  return Persisted{};
}

Status store_patch_queue(const Persisted& state, const fs::path& file) {
  if (state.jobs.empty()) {
    std::error_code ec;
    if (!fs::remove(file, ec) && ec && ec != std::errc::no_such_file_or_directory) {
      return io_error_with_context(ec, fmt::format("removing {}", file.string()));
    }
    return {};
  }
  const std::string text = patch_queue_file_text(state);
  std::error_code ignored;
  const fs::path directory = file.parent_path();
  if (!directory.empty()) fs::create_directories(directory, ignored);
  const fs::path tmp = patch_queue_temporary_path(file);
  if (auto ec = write_flushed(tmp, text)) {
    remove_quietly(tmp);
    return io_error_with_context(ec, fmt::format("writing {}", tmp.string()));
  }
  if (::rename(tmp.c_str(), file.c_str()) != 0) {
    const std::error_code ec = errno_code(errno);
    remove_quietly(tmp);
    return io_error_with_context(ec, fmt::format("replacing {}", file.string()));
  }
  // The new file is in place; a directory that cannot be flushed only makes it less durable.
  flush_directory(directory.empty() ? fs::path(".") : directory);
  return {};
}

void save_patch_queue(const Persisted& state, const fs::path& file) { (void)store_patch_queue(state, file); }

}  // namespace vimo
