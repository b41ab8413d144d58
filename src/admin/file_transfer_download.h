// Downloads of a file, or of a folder packed as a ZIP archive, to the server: the stream of
// start, chunks and end, then the whole-file result that older web clients read.
#pragma once

#include <cstdint>
#include <string>

#include <boost/asio/thread_pool.hpp>

#include "src/base/error.h"
#include "src/base/runtime.h"
#include "src/base/unique_fd.h"
#include "src/net/agent_sender.h"

namespace vimo::files {

// What a download sends: the bytes in memory (a folder archive, or a file of at most
// `kLegacyDownloadCapBytes`), or an open regular file read chunk by chunk.
struct DownloadSource {
  std::string name;
  std::uint64_t size = 0;
  std::string bytes;  // the whole content when `file` is not open
  UniqueFd file;
};

// Checks and opens what `path` names (links followed). A directory is packed when `as_archive`
// ("{name}.zip"); a regular file must be at most 50 MiB; anything else is refused before any
// read. Errors: "stat {}", "{} is a directory; request it as an archive to download it", "file
// is {} MiB which exceeds the 50 MiB download limit", "unsupported file type at {}", "reading
// {}", "zip task panicked", and those of the archive. Blocking.
Result<DownloadSource> open_download(const std::string& path, bool as_archive);

struct DownloadedFile {
  std::string name;
  std::string bytes;
};
// The whole download in memory (reads stop one byte past the limit). Blocking.
Result<DownloadedFile> read_download_file(const std::string& path, bool as_archive);

// Which download this is and where its reports go.
struct DownloadRequest {
  std::string device_id;
  std::string session_id;
  std::string transfer_id;
  std::string remote_path;
  bool as_archive = false;
};

// The service's download task: file_download_start (total_bytes 0 on failure), one
// file_download_chunk per 49,152 bytes, file_download_end ("OK ({} bytes)" or the error), then
// file_download_result (all bytes up to 4 MiB; above, the legacy-cap text). A report that meets a
// closed queue is dropped and the task goes on.
Task<void> handle_file_download(boost::asio::thread_pool& pool, AgentSender sender, DownloadRequest request);

}  // namespace vimo::files
