#include "src/admin/file_transfer_upload.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <limits>
#include <system_error>
#include <utility>

#include <boost/asio/this_coro.hpp>
#include <fmt/format.h>

#include "src/admin/file_transfer_paths.h"
#include "src/base/base64.h"
#include "src/base/error_context.h"
#include "src/base/file_write.h"
#include "src/base/random_uuid.h"

namespace vimo::files {

namespace fs = std::filesystem;

namespace {

std::error_code errno_code(int err) { return {err, std::generic_category()}; }

Status create_directories(const fs::path& dir, std::string context) {
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return io_error_with_context(ec, std::move(context));
  return {};
}

// Writes the bytes to a fresh file beside `target` and renames it over `target`.
Status replace_file(const fs::path& target, std::string_view bytes) {
  const auto fail = [&](std::error_code ec) {
    return io_error_with_context(ec, fmt::format("writing file to {}", target.string()));
  };
  VIMO_TRY(std::string id, random_uuid_hex());
  const fs::path dir = target.has_parent_path() ? target.parent_path() : fs::path(".");
  const fs::path temp = dir / fmt::format(".{}.{}.part", default_upload_name(target.string()), id);
  if (auto ec = write_whole_file(temp, bytes, O_CREAT | O_EXCL | O_NOFOLLOW, 0666)) {
    std::error_code ignored;
    fs::remove(temp, ignored);
    return fail(ec);
  }
  if (::rename(temp.c_str(), target.c_str()) != 0) {
    const auto ec = errno_code(errno);
    std::error_code ignored;
    fs::remove(temp, ignored);
    return fail(ec);
  }
  return {};
}

Result<fs::path> stat_destination(const std::string& remote_dest_dir) {
  VIMO_TRY(fs::path dest, validate_absolute_path(remote_dest_dir));
  struct stat st {};
  if (::stat(dest.c_str(), &st) != 0) {
    return io_error_with_context(errno_code(errno), fmt::format("stat destination dir {}", remote_dest_dir));
  }
  if (!S_ISDIR(st.st_mode)) return error_fmt("destination {} is not a directory", remote_dest_dir);
  return dest;
}

}  // namespace

Task<Result<fs::path>> write_upload_file(boost::asio::thread_pool& pool, std::string name, std::string data_base64) {
  VIMO_CO_CHECK(refuse_nul(name, "upload name"));
  VIMO_CO_TRY(std::string bytes, base64_decode(data_base64).context("decoding file transfer base64"));
  co_return co_await on_pool<fs::path>(pool, [&]() -> Result<fs::path> {
    const fs::path dir = default_transfer_dir();
    VIMO_CHECK(create_directories(dir, "creating destination directory"));
    const fs::path target = dir / default_upload_name(name);
    VIMO_CHECK(replace_file(target, bytes));
    return target;
  });
}

Task<Result<fs::path>> write_upload_into_dir(boost::asio::thread_pool& pool, std::string remote_dest_dir,
                                             std::string name, std::string data_base64) {
  co_return co_await on_pool<fs::path>(pool, [&]() -> Result<fs::path> {
    VIMO_TRY(fs::path dest, stat_destination(remote_dest_dir));
    VIMO_TRY(fs::path relative, validate_upload_name(name));
    VIMO_TRY(std::string bytes, base64_decode(data_base64).context("decoding file transfer base64"));
    const fs::path target = dest / relative;
    VIMO_CHECK(
        create_directories(target.parent_path(), fmt::format("creating parent directories for {}", target.string())));
    VIMO_CHECK(replace_file(target, bytes));
    return target;
  });
}

Task<Result<FileTransferState>> begin_file_transfer(boost::asio::thread_pool& pool,
                                                    std::optional<std::string> remote_dest_dir, std::string name,
                                                    std::string transfer_id, std::uint64_t total_bytes) {
  if (total_bytes > kMaxChunkedTransferBytes) {
    co_return error_fmt("file is {} MiB which exceeds the chunked transfer cap", mib_text(total_bytes));
  }
  if (!remote_dest_dir) VIMO_CO_CHECK(refuse_nul(name, "upload name"));
  co_return co_await on_pool<FileTransferState>(pool, [&]() -> Result<FileTransferState> {
    fs::path final_path;
    if (remote_dest_dir) {
      VIMO_TRY(fs::path dest, stat_destination(*remote_dest_dir));
      VIMO_TRY(fs::path relative, validate_upload_name(name));
      final_path = dest / relative;
      VIMO_CHECK(create_directories(final_path.parent_path(),
                                    fmt::format("creating parent directories for {}", final_path.string())));
    } else {
      const fs::path dir = default_transfer_dir();
      VIMO_CHECK(create_directories(dir, "creating destination directory"));
      final_path = dir / default_upload_name(name);
    }
    std::error_code ec;
    const fs::path temp_dir = final_path.has_parent_path() ? final_path.parent_path() : fs::temp_directory_path(ec);
    VIMO_CHECK(create_directories(temp_dir, fmt::format("creating destination directory {}", temp_dir.string())));
    FileTransferState state;
    state.temp_path = temp_dir / fmt::format(".{}.{}.part", default_upload_name(final_path.string()), transfer_id);
    state.final_path = final_path;
    state.total_bytes = total_bytes;
    state.file.reset(::open(state.temp_path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666));
    if (!state.file) {
      return io_error_with_context(errno_code(errno), fmt::format("creating temp file {}", state.temp_path.string()));
    }
    return state;
  });
}

Task<Status> write_transfer_chunk(boost::asio::thread_pool& pool, FileTransferState& state, std::uint32_t seq,
                                  std::string_view data_base64) {
  if (seq != state.next_seq) co_return error_fmt("expected chunk sequence {} but got {}", state.next_seq, seq);
  // A text too long for a chunk (even with the most padding) is refused before it is decoded,
  // after the check that names a text that is not Base64 at all.
  if (data_base64.size() / 4 * 3 > kMaxTransferChunkBytes + 2) {
    VIMO_CO_TRY(std::size_t size, base64_decoded_size(data_base64).context("decoding file transfer chunk"));
    (void)size;
    co_return error_from_message("file chunk exceeds the configured chunk cap");
  }
  // A write that has failed meanwhile ends the upload before more is decoded in vain.
  VIMO_CO_CHECK(state.writer.check());
  // Room for a batch and the chunk that completes it, the largest a chunk may decode to.
  constexpr std::size_t kBatchRoom = kUploadWriteBatchBytes + kMaxTransferChunkBytes + 2;
  if (state.unwritten.room.size() < kBatchRoom) state.unwritten.room = IoBuffer(kBatchRoom);
  // Never so (a batch goes out once it is full), but the room is not written past whatever happens.
  if (state.unwritten.size + data_base64.size() / 4 * 3 > state.unwritten.room.size()) {
    co_return error_from_message("file chunk exceeds the configured chunk cap");
  }
  // Decoded after the bytes gathered so far; they count only once the checks below pass.
  VIMO_CO_TRY(const std::size_t size,
              base64_decode_into(data_base64, state.unwritten.room.data() + state.unwritten.size)
                  .context("decoding file transfer chunk"));
  const std::uint64_t after = state.received_bytes > std::numeric_limits<std::uint64_t>::max() - size
                                  ? std::numeric_limits<std::uint64_t>::max()
                                  : state.received_bytes + size;
  if (after > state.total_bytes) co_return error_from_message("chunk exceeds declared file size");
  state.unwritten.size += size;
  state.received_bytes = after;
  ++state.next_seq;
  if (state.unwritten.size >= kUploadWriteBatchBytes) {
    if (!state.writer.valid()) {
      auto ex = co_await boost::asio::this_coro::executor;
      state.writer = UploadWriter::start(ex, pool, std::move(state.file), state.temp_path, state.writer_limits);
    }
    UploadBatch batch = std::exchange(state.unwritten, state.writer.spare_buffer());
    Task<Status> queued = state.writer.write(std::move(batch));
    VIMO_CO_CHECK(co_await std::move(queued));
  }
  co_return Status();
}

namespace {

// Hands the bytes still gathered to the writer and waits for it to write everything.
Task<Status> write_rest(boost::asio::thread_pool& pool, FileTransferState& state) {
  if (!state.writer.valid()) {
    if (state.unwritten.size == 0) co_return Status();
    auto ex = co_await boost::asio::this_coro::executor;
    state.writer = UploadWriter::start(ex, pool, std::move(state.file), state.temp_path, state.writer_limits);
  }
  if (state.unwritten.size > 0) {
    UploadBatch rest = std::exchange(state.unwritten, UploadBatch());
    Task<Status> queued = state.writer.write(std::move(rest));
    Status sent = co_await std::move(queued);
    if (!sent.ok()) {
      state.writer.abandon();
      co_return sent;
    }
  }
  Task<Status> finished = state.writer.finish();
  co_return co_await std::move(finished);
}

}  // namespace

Task<Result<fs::path>> finish_file_transfer(boost::asio::thread_pool& pool, FileTransferState state, bool success) {
  Status written;
  if (success && state.received_bytes == state.total_bytes) {
    Task<Status> rest = write_rest(pool, state);
    written = co_await std::move(rest);
  } else {
    state.writer.abandon();
  }
  co_return co_await on_pool<fs::path>(pool, [&]() -> Result<fs::path> {
    std::error_code ignored;
    state.file.reset();
    state.writer.close_file();
    if (!success) {
      fs::remove(state.temp_path, ignored);
      return error_from_message("transfer aborted");
    }
    if (state.received_bytes != state.total_bytes) {
      fs::remove(state.temp_path, ignored);
      return error_fmt("received {} bytes but declared {} bytes", state.received_bytes, state.total_bytes);
    }
    if (!written.ok()) {
      fs::remove(state.temp_path, ignored);
      return std::move(written).error();
    }
    if (::rename(state.temp_path.c_str(), state.final_path.c_str()) != 0) {
      return io_error_with_context(errno_code(errno), fmt::format("moving {} into place", state.final_path.string()));
    }
    return state.final_path;
  });
}

}  // namespace vimo::files
