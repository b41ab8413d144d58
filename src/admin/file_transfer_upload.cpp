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
#include "src/platform/path_walk.h"

namespace vimo::files {

namespace fs = std::filesystem;

namespace {

std::error_code errno_code(int err) { return {err, std::generic_category()}; }

// How the destination is opened to be looked at: for the lookup alone where the system allows it,
// so neither a FIFO nor a device put there is opened for reading.
constexpr int kLookFlags = (platform::kWalkDirFlags & ~O_DIRECTORY) | O_NONBLOCK;

// A directory reached by a checked walk, with its path as the server's texts give it.
struct Destination {
  UniqueFd dir;
  fs::path path;
};

// Where an upload's file goes: the directory holding it, opened by the walk, the file's name there
// and its path as the server's texts give it.
struct Target {
  platform::WalkedName at;
  fs::path path;
};

Result<Destination> open_destination(const std::string& remote_dest_dir) {
  VIMO_TRY(fs::path dest, validate_absolute_path(remote_dest_dir));
  const auto stat_failed = [&](AgentError error) {
    return std::move(error).context(fmt::format("stat destination dir {}", remote_dest_dir));
  };
  Result<platform::WalkedName> at = platform::walk_to_name(remote_dest_dir);
  if (!at.ok()) return stat_failed(std::move(at).error());
  Result<UniqueFd> fd = platform::open_walked(*at, kLookFlags);
  if (!fd.ok()) return stat_failed(std::move(fd).error());
  struct stat st {};
  if (::fstat(fd->get(), &st) != 0) return stat_failed(AgentError::from_errno(errno));
  if (!S_ISDIR(st.st_mode)) return error_fmt("destination {} is not a directory", remote_dest_dir);
  return Destination{std::move(fd).value(), std::move(dest)};
}

// The target `relative` below the destination, its missing directories created.
Result<Target> target_below(const Destination& dest, const fs::path& relative) {
  fs::path path = dest.path / relative;
  Result<platform::WalkedName> at = platform::walk_to_name(
      relative.string(), {.create_dirs = true, .follow_last = false}, dest.dir.get(), dest.path.string());
  if (!at.ok()) return std::move(at).error().context(fmt::format("creating parent directories for {}", path.string()));
  return Target{std::move(at).value(), std::move(path)};
}

// The default directory, created as needed, and the name's last component in it.
Result<Target> default_target(const std::string& name) {
  const fs::path dir = default_transfer_dir();
  Result<UniqueFd> fd = platform::open_walked_dir(dir.string(), {.create_dirs = true});
  if (!fd.ok()) return std::move(fd).error().context("creating destination directory");
  const std::string file = default_upload_name(name);
  return Target{platform::WalkedName{std::move(fd).value(), file, dir.string()}, dir / file};
}

// Writes the bytes to a fresh file beside the target and renames it over the target's name, both
// relative to the directory the walk opened: a link at the name is replaced, not followed.
Status replace_file(const Target& target, std::string_view bytes) {
  const auto fail = [&](std::error_code ec) {
    return io_error_with_context(ec, fmt::format("writing file to {}", target.path.string()));
  };
  VIMO_TRY(std::string id, random_uuid_hex());
  const int dir = target.at.dir.get();
  const std::string temp = fmt::format(".{}.{}.part", default_upload_name(target.path.string()), id);
  std::error_code written;
  {
    UniqueFd file(::openat(dir, temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666));
    if (!file) return fail(errno_code(errno));
    written = write_all(file.get(), bytes);
    if (!written && ::close(file.release()) != 0) written = errno_code(errno);
  }
  if (!written && ::renameat(dir, temp.c_str(), dir, target.at.name.c_str()) != 0) written = errno_code(errno);
  if (written) {
    ::unlinkat(dir, temp.c_str(), 0);
    return fail(written);
  }
  return {};
}

}  // namespace

Task<Result<fs::path>> write_upload_file(boost::asio::thread_pool& pool, std::string name, std::string data_base64) {
  VIMO_CO_CHECK(refuse_nul(name, "upload name"));
  VIMO_CO_TRY(std::string bytes, base64_decode(data_base64).context("decoding file transfer base64"));
  co_return co_await on_pool<fs::path>(pool, [&]() -> Result<fs::path> {
    VIMO_TRY(Target target, default_target(name));
    VIMO_CHECK(replace_file(target, bytes));
    return target.path;
  });
}

Task<Result<fs::path>> write_upload_into_dir(boost::asio::thread_pool& pool, std::string remote_dest_dir,
                                             std::string name, std::string data_base64) {
  co_return co_await on_pool<fs::path>(pool, [&]() -> Result<fs::path> {
    VIMO_TRY(Destination dest, open_destination(remote_dest_dir));
    VIMO_TRY(fs::path relative, validate_upload_name(name));
    VIMO_TRY(std::string bytes, base64_decode(data_base64).context("decoding file transfer base64"));
    VIMO_TRY(Target target, target_below(dest, relative));
    VIMO_CHECK(replace_file(target, bytes));
    return target.path;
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
    Target target;
    if (remote_dest_dir) {
      VIMO_TRY(Destination dest, open_destination(*remote_dest_dir));
      VIMO_TRY(fs::path relative, validate_upload_name(name));
      VIMO_TRY(target, target_below(dest, relative));
    } else {
      VIMO_TRY(target, default_target(name));
    }
    FileTransferState state;
    state.temp_name = fmt::format(".{}.{}.part", default_upload_name(target.path.string()), transfer_id);
    state.temp_path = target.path.parent_path() / state.temp_name;
    state.final_path = target.path;
    state.final_name = target.at.name;
    state.total_bytes = total_bytes;
    state.file.reset(::openat(target.at.dir.get(), state.temp_name.c_str(),
                              O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666));
    if (!state.file) {
      return io_error_with_context(errno_code(errno), fmt::format("creating temp file {}", state.temp_path.string()));
    }
    state.dir = std::move(target.at.dir);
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
    state.file.reset();
    state.writer.close_file();
    // Relative to the directory the transfer began in; by path for a state made without one.
    const int dir = state.dir ? state.dir.get() : AT_FDCWD;
    const std::string temp = state.dir ? state.temp_name : state.temp_path.string();
    const std::string final_name = state.dir ? state.final_name : state.final_path.string();
    const auto remove_temp = [&] { ::unlinkat(dir, temp.c_str(), 0); };
    if (!success) {
      remove_temp();
      return error_from_message("transfer aborted");
    }
    if (state.received_bytes != state.total_bytes) {
      remove_temp();
      return error_fmt("received {} bytes but declared {} bytes", state.received_bytes, state.total_bytes);
    }
    if (!written.ok()) {
      remove_temp();
      return std::move(written).error();
    }
    if (::renameat(dir, temp.c_str(), dir, final_name.c_str()) != 0) {
      return io_error_with_context(errno_code(errno), fmt::format("moving {} into place", state.final_path.string()));
    }
    return state.final_path;
  });
}

}  // namespace vimo::files
