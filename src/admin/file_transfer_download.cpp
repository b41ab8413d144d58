#include "src/admin/file_transfer_download.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <optional>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "shared/messages/agent_message.h"
#include "src/admin/file_transfer_archive.h"
#include "src/admin/file_transfer_paths.h"
#include "src/base/base64.h"
#include "src/base/error_context.h"
#include "src/base/io_buffer.h"
#include "src/base/oneshot.h"
#include "src/platform/path_walk.h"

namespace vimo::files {

namespace {

std::error_code errno_code(int err) { return {err, std::generic_category()}; }

// Chunks read from a streamed file in one visit to the blocking pool; their reports then go to
// the outgoing queue one after the other, so the forwarder finds several at each wake-up.
constexpr std::size_t kChunksPerRead = 4;

AgentError too_large(std::uint64_t size) {
  return error_fmt("file is {} MiB which exceeds the 50 MiB download limit", mib_text(size));
}

AgentError read_error(const std::string& path, std::error_code ec) {
  return io_error_with_context(ec, fmt::format("reading {}", path));
}

// Reads `want` bytes into `buffer`, fewer only at the end of the file; gives the number read.
Result<std::size_t> read_into(int fd, char* buffer, std::size_t want, const std::string& path) {
  std::size_t got = 0;
  while (got < want) {
    const ssize_t n = ::read(fd, buffer + got, want - got);
    if (n < 0) {
      if (errno == EINTR) continue;
      return read_error(path, errno_code(errno));
    }
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  return got;
}

// Reads up to `limit` bytes, fewer only at the end of the file. The room starts at `expected`
// bytes (the file's size when it was opened, and one more to see that it ended there) and doubles
// while the file gives more, so that a file costs room for its own size, not for the limit.
Result<std::string> read_some(int fd, std::size_t limit, std::size_t expected, const std::string& path) {
  std::string out(std::min(limit, std::max<std::size_t>(expected, 1)), '\0');
  std::size_t got = 0;
  while (got < limit) {
    if (got == out.size()) out.resize(std::min(limit, out.size() * 2));
    VIMO_TRY(const std::size_t n, read_into(fd, out.data() + got, out.size() - got, path));
    got += n;
    if (got < out.size()) break;  // the file ended
  }
  out.resize(got);
  return out;
}

// The read of a streamed file's next window and the Base64 encoding of its chunks, both on the
// blocking pool while the chunks of the window before it are queued and written, so that the two
// overlap. The read owns the file and its buffer until it has delivered them, whatever happens to
// the task that started it.
struct WindowRead {
  IoBuffer bytes;                  // the buffer, at least `want` bytes long
  std::size_t want = 0;            // the window's size
  std::size_t filled = 0;          // bytes read into it: `want` unless the file ended first
  std::vector<std::string> texts;  // each chunk's Base64 text, once the whole window was read
  Status status;                   // a failed read, with its "reading {}" context
};

// Empty texts with room for the Base64 of each chunk of a window of `want` bytes. The room is
// taken on the caller's thread: texts allocated on the pool's threads would come from their
// arenas of the C library's heap, and freed by the connection's thread they would leave each of
// those arenas holding memory.
std::vector<std::string> text_room(std::size_t want) {
  std::vector<std::string> texts((want + kDownloadChunkBytes - 1) / kDownloadChunkBytes);
  for (auto& text : texts) text.reserve(base64_encoded_size(kDownloadChunkBytes) + 1);  // and the encoder's NUL
  return texts;
}

OneshotReceiver<WindowRead> start_window_read(boost::asio::thread_pool& pool, std::shared_ptr<UniqueFd> file,
                                              std::string path, IoBuffer buffer, std::size_t want) {
  auto [tx, rx] = make_oneshot<WindowRead>();
  post_blocking(pool, [tx = std::move(tx), file = std::move(file), path = std::move(path), buffer = std::move(buffer),
                       texts = text_room(want), want]() mutable {
    WindowRead window{std::move(buffer), want, 0, {}, Status()};
    try {
      if (window.bytes.size() < want) window.bytes = IoBuffer(want);
      Result<std::size_t> got = read_into(file->get(), window.bytes.data(), want, path);
      if (!got.ok()) {
        window.status = std::move(got).error();
      } else {
        window.filled = *got;
        if (window.filled == want) {
          const std::string_view read = window.bytes.view(want);
          for (std::size_t i = 0; i < texts.size(); ++i)
            base64_encode_into(texts[i], read.substr(i * kDownloadChunkBytes, kDownloadChunkBytes));
          window.texts = std::move(texts);
        }
      }
    } catch (const std::exception&) {
      window.status = error_from_message("background task failed");
    }
    (void)tx.send(std::move(window));
  });
  return std::move(rx);
}

// A download's message, the requested path clipped where it quotes it.
std::string download_message(const AgentError& error, const std::string& path) { return result_message(error, {path}); }
std::string download_message(std::string message, const std::string& path) {
  return result_message(std::move(message), {path});
}

std::string legacy_cap_text() {
  return fmt::format("file exceeds the {} MiB legacy download cap; reload the web client",
                     kLegacyDownloadCapBytes / 1'048'576);
}

}  // namespace

Result<DownloadSource> open_download(const std::string& path, bool as_archive) {
  VIMO_TRY(std::filesystem::path checked, validate_absolute_path(path));
  // Reached by a checked walk, and opened below relative to the directory it found.
  Result<platform::WalkedName> walked = platform::walk_to_name(path);
  if (!walked.ok()) return std::move(walked).error().context(fmt::format("stat {}", path));
  const platform::WalkedName at = std::move(walked).value();
  struct stat st {};
  if (::fstatat(at.dir.get(), at.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    return io_error_with_context(errno_code(errno), fmt::format("stat {}", path));
  }
  DownloadSource source;
  source.name = download_name(path);
  if (S_ISDIR(st.st_mode)) {
    if (!as_archive) return error_fmt("{} is a directory; request it as an archive to download it", path);
    Result<std::string> archive = error_from_message("zip task panicked");
    try {
      archive = zip_folder_for_download(checked);
    } catch (const std::exception&) {
      return error_from_message("zip task panicked");
    }
    VIMO_TRY(source.bytes, std::move(archive));
    source.name += ".zip";
    source.size = source.bytes.size();
    return source;
  }
  if (!S_ISREG(st.st_mode)) return error_fmt("unsupported file type at {}", path);
  if (static_cast<std::uint64_t>(st.st_size) > kMaxDownloadBytes)
    return too_large(static_cast<std::uint64_t>(st.st_size));

  // Opened without waiting, so a FIFO put in its place since the stat cannot hold the open.
  Result<UniqueFd> opened_fd = platform::open_walked(at, O_RDONLY | O_NONBLOCK);
  if (!opened_fd.ok()) return read_error(path, opened_fd.error().code());
  UniqueFd fd = std::move(opened_fd).value();
  struct stat opened {};
  if (::fstat(fd.get(), &opened) != 0) return read_error(path, errno_code(errno));
  if (!S_ISREG(opened.st_mode)) return error_fmt("unsupported file type at {}", path);
  const auto size = static_cast<std::uint64_t>(opened.st_size);
  if (size > kMaxDownloadBytes) return too_large(size);
  ::fcntl(fd.get(), F_SETFL, ::fcntl(fd.get(), F_GETFL) & ~O_NONBLOCK);
  if (size > kLegacyDownloadCapBytes) {
    source.size = size;
    source.file = std::move(fd);
    return source;
  }
  VIMO_TRY(source.bytes, read_some(fd.get(), static_cast<std::size_t>(kMaxDownloadBytes) + 1,
                                   static_cast<std::size_t>(size) + 1, path));
  if (source.bytes.size() > kMaxDownloadBytes) return too_large(source.bytes.size());
  source.size = source.bytes.size();
  return source;
}

Result<DownloadedFile> read_download_file(const std::string& path, bool as_archive) {
  VIMO_TRY(DownloadSource source, open_download(path, as_archive));
  if (source.file) {
    VIMO_TRY(source.bytes, read_some(source.file.get(), static_cast<std::size_t>(kMaxDownloadBytes) + 1,
                                     static_cast<std::size_t>(source.size) + 1, path));
    if (source.bytes.size() > kMaxDownloadBytes) return too_large(source.bytes.size());
  }
  return DownloadedFile{std::move(source.name), std::move(source.bytes)};
}

Task<void> handle_file_download(boost::asio::thread_pool& pool, AgentSender sender, DownloadRequest request) {
  auto open = [&] { return open_download(request.remote_path, request.as_archive); };
  Result<DownloadSource> opened = co_await on_pool<DownloadSource>(pool, open);

  DownloadSource source;
  std::string message;
  bool success = opened.ok();
  if (success) {
    source = std::move(opened).value();
    message = fmt::format("OK ({} bytes)", source.size);
  } else {
    source.name = download_name(request.remote_path);
    message = download_message(opened.error(), request.remote_path);
  }

  AgentMessage start = agent::FileDownloadStart{.device_id = request.device_id,
                                                .session_id = request.session_id,
                                                .transfer_id = request.transfer_id,
                                                .remote_path = request.remote_path,
                                                .name = source.name,
                                                .total_bytes = success ? source.size : 0,
                                                .envelope = Envelope::now()};
  (void)co_await sender.send(std::move(start));

  std::uint64_t sent = 0;
  std::uint32_t seq = 0;
  // A streamed file is read and encoded a few chunks at a time, so the blocking pool is visited
  // once for several chunks, and the next window is read while the current one goes out: two
  // windows' texts for the whole download, one being made and one being sent.
  std::shared_ptr<UniqueFd> file;
  std::uint64_t requested = 0;  // bytes asked of the window reads so far
  std::optional<OneshotReceiver<WindowRead>> reading;
  IoBuffer spare;                  // the read buffer, between two window reads
  std::vector<std::string> texts;  // the Base64 texts of the window being sent
  std::size_t text_at = 0;
  auto read_next = [&] {
    const auto batch = static_cast<std::size_t>(
        std::min<std::uint64_t>(kDownloadChunkBytes * kChunksPerRead, source.size - requested));
    requested += batch;
    reading.emplace(start_window_read(pool, file, request.remote_path, std::move(spare), batch));
    spare = IoBuffer();
  };
  if (success && source.file) {
    file = std::make_shared<UniqueFd>(std::move(source.file));
    if (source.size > 0) read_next();
  }
  while (success && sent < source.size) {
    const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(kDownloadChunkBytes, source.size - sent));
    std::string text;
    if (file) {
      if (text_at == texts.size()) {
        auto [ec, got] = co_await reading->async_receive(boost::asio::as_tuple(boost::asio::use_awaitable));
        (void)ec;  // the task is never cancelled: the read always delivers, or its sender is gone
        reading.reset();
        Status read = got ? std::move(got->status) : Status(error_from_message("background task failed"));
        if (read.ok() && got->filled < got->want) {
          read = error_fmt("file ended after {} of {} bytes", sent + got->filled, source.size)
                     .context(fmt::format("reading {}", request.remote_path));
        }
        if (!read.ok()) {
          success = false;
          message = download_message(read.error(), request.remote_path);
          break;
        }
        spare = std::move(got->bytes);
        texts = std::move(got->texts);
        text_at = 0;
        if (requested < source.size) read_next();
      }
      text = std::move(texts[text_at++]);
    } else {
      text = base64_encode(std::string_view(source.bytes).substr(static_cast<std::size_t>(sent), want));
    }
    AgentMessage chunk = agent::FileDownloadChunk{.device_id = request.device_id,
                                                  .session_id = request.session_id,
                                                  .transfer_id = request.transfer_id,
                                                  .seq = seq,
                                                  .data_base64 = std::move(text),
                                                  .envelope = Envelope::now()};
    (void)co_await sender.send(std::move(chunk));
    sent += want;
    ++seq;
  }
  // A read still under way (the download failed meanwhile) finishes on its own with what it owns.
  reading.reset();

  AgentMessage end = agent::FileDownloadEnd{.device_id = request.device_id,
                                            .session_id = request.session_id,
                                            .transfer_id = request.transfer_id,
                                            .success = success,
                                            .message = download_message(message, request.remote_path),
                                            .envelope = Envelope::now()};
  (void)co_await sender.send(std::move(end));

  agent::FileDownloadResult result{.device_id = request.device_id,
                                   .session_id = request.session_id,
                                   .transfer_id = request.transfer_id,
                                   .remote_path = request.remote_path,
                                   .name = source.name,
                                   .data_base64 = {},
                                   .success = false,
                                   .message = download_message(std::move(message), request.remote_path),
                                   .envelope = {}};
  if (success && source.size <= kLegacyDownloadCapBytes) {
    result.success = true;
    result.data_base64 = base64_encode(source.bytes);
  } else if (success) {
    result.message = legacy_cap_text();
  }
  result.envelope = Envelope::now();
  AgentMessage whole = std::move(result);
  (void)co_await sender.send(std::move(whole));
}

}  // namespace vimo::files
