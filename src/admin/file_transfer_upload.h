// Uploads onto this machine: the one-piece upload sent whole in one message, and the chunked
// upload of up to 128 MiB, whose bytes go to a hidden part file beside the destination that is
// renamed into place once every declared byte has arrived.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include <boost/asio/thread_pool.hpp>

#include "src/admin/file_transfer_writer.h"
#include "src/base/error.h"
#include "src/base/runtime.h"
#include "src/base/unique_fd.h"

namespace vimo::files {

// A one-piece upload without a destination: the decoded bytes become the last component of
// `name` in `default_transfer_dir` (created as needed). With a destination, which must be an
// existing directory, the name may hold subdirectories, which are created. Every directory is
// reached by a checked walk (links followed only when root or their directory's owner made them;
// a refused one fails, naming the link). The bytes go to a temporary file in the target's
// directory that is renamed over the target, so a link there is replaced, not followed. Gives the written path. Errors:
// "decoding file transfer base64", "creating destination directory", "stat destination dir {}", "destination {} is not
// a directory", "creating parent directories for {}", "writing file to {}", and the path rules'.
Task<Result<std::filesystem::path>> write_upload_file(boost::asio::thread_pool& pool, std::string name,
                                                      std::string data_base64);
Task<Result<std::filesystem::path>> write_upload_into_dir(boost::asio::thread_pool& pool, std::string remote_dest_dir,
                                                          std::string name, std::string data_base64);

// Decoded bytes of a chunked upload gathered before they go to its writer as one batch.
inline constexpr std::size_t kUploadWriteBatchBytes = 256 * 1024;

// One open chunked upload.
struct FileTransferState {
  std::filesystem::path temp_path;   // ".{file name}.{transfer id}.part" beside the final path
  std::filesystem::path final_path;  // where the file goes on success
  // The directory holding both, opened when the transfer began: the part file is renamed or
  // removed relative to it, by the names below, never by path (without it: by the paths above).
  UniqueFd dir;
  std::string temp_name;
  std::string final_name;
  UniqueFd file;  // `temp_path`, open for writing, until the writer takes it
  std::uint64_t total_bytes = 0;
  std::uint64_t received_bytes = 0;  // accepted so far, written, queued or in `unwritten`
  std::uint32_t next_seq = 0;
  UploadBatch unwritten;  // accepted bytes not yet handed to the writer, less than a batch
  UploadWriterLimits writer_limits;
  UploadWriter writer;  // started with the first batch
};

// Checks the declared size ("file is {} MiB which exceeds the chunked transfer cap"), the
// destination and the name, creates the directories and the part file (exclusively: "creating
// temp file {}").
Task<Result<FileTransferState>> begin_file_transfer(boost::asio::thread_pool& pool,
                                                    std::optional<std::string> remote_dest_dir, std::string name,
                                                    std::string transfer_id, std::uint64_t total_bytes);

// Appends one chunk. A failed check changes nothing: "expected chunk sequence {} but got {}",
// "decoding file transfer chunk", "file chunk exceeds the configured chunk cap", "chunk exceeds
// declared file size". Once a batch has gathered it goes to the transfer's writer, which writes
// it while the next chunks are decoded. A failed write ("writing chunk to {}"; "... timed out"
// when the writer takes no batch within its limit) is given by the chunks after it, the batch
// being refused; what was written is kept. The text is read while the task runs.
Task<Status> write_transfer_chunk(boost::asio::thread_pool& pool, FileTransferState& state, std::uint32_t seq,
                                  std::string_view data_base64);

// Hands the bytes still gathered to the writer, waits for it and closes the part file, then
// removes it ("transfer aborted" when `success` is false, nothing more being written, what is
// queued dropped; "received {} bytes but declared {} bytes" when bytes are missing; "writing chunk
// to {}" when a write fails) or renames it into place ("moving {} into place", the part file
// kept). Gives the final path.
Task<Result<std::filesystem::path>> finish_file_transfer(boost::asio::thread_pool& pool, FileTransferState state,
                                                         bool success);

}  // namespace vimo::files
