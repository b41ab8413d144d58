// The server's file commands as the service carries them out: the chunked upload's start, chunks
// and end against the session's open uploads, and the tasks of the one-piece upload, the
// download, listing, creating and deleting, each reporting to the server. Whether a remote helper
// serves the session is the caller's to find out; these run the work as this process.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/thread_pool.hpp>

#include "shared/messages/agent_message.h"
#include "shared/messages/server_file_transfer.h"
#include "shared/messages/server_remote_files.h"
#include "src/admin/file_transfer_state.h"
#include "src/base/runtime.h"
#include "src/net/agent_sender.h"

namespace vimo::files {

inline constexpr std::string_view kInvalidTransferId = "invalid transfer_id";
inline constexpr std::string_view kHelperSessionRefusal =
    "chunked transfer is unavailable for this helper session; use a legacy upload under 4 MiB";
inline constexpr std::string_view kTooManyTransfers = "too many active or duplicate file transfers";
inline constexpr std::string_view kUnknownTransferId = "unknown transfer_id";

// Whether the text is a UUID as 32 hexadecimal digits, hyphenated 8-4-4-4-12, that form in
// braces, or that form after "urn:uuid:"; digits of either case.
bool is_uuid_text(std::string_view text);

// What every handler here needs of its session: the device id (copied), a sender clone, and the
// pool for the file work.
struct FileCommandScope {
  std::string device_id;
  AgentSender sender;
  boost::asio::thread_pool& pool;
};

// The chunked upload, each handled to its end before the next server message. A refusal or
// failure is reported as file_transfer_result; success reports nothing until the end.
Task<void> handle_file_transfer_start(FileCommandScope scope, FileTransfers& transfers, bool helper_session,
                                      server::FileTransferStart command);
Task<void> handle_file_transfer_chunk(FileCommandScope scope, FileTransfers& transfers,
                                      server::FileTransferChunk command);
Task<void> handle_file_transfer_end(FileCommandScope scope, FileTransfers& transfers, server::FileTransferEnd command);

// The task bodies: each runs its operation and sends its one report.
Task<void> handle_file_upload_request(FileCommandScope scope, server::FileTransferRequest command);
Task<void> handle_remote_fs_list(FileCommandScope scope, server::RemoteFsList command);
Task<void> handle_remote_fs_mkdir(FileCommandScope scope, server::RemoteFsMkdir command);
Task<void> handle_remote_fs_delete(FileCommandScope scope, server::RemoteFsDelete command);
// Starts the download task with a fresh transfer id.
Task<void> handle_file_download_request(FileCommandScope scope, server::FileDownloadRequest command);

// remote_fs_roots_result for the session, answered at once.
AgentMessage remote_fs_roots_result(const std::string& device_id, const std::string& session_id);

// The reports of the file browser's operations, whoever carried them out (the service, or a remote
// helper as the console user): the outcome, or the error's chain as the message.
agent::RemoteFsListResult remote_fs_list_result(const std::string& device_id, const std::string& session_id,
                                                const std::string& path, Result<std::vector<RemoteFsEntry>> listed);
agent::RemoteFsMkdirResult remote_fs_mkdir_result(const std::string& device_id, const std::string& session_id,
                                                  const std::string& path, const Status& made);
agent::RemoteFsDeleteResult remote_fs_delete_result(const std::string& device_id, const std::string& session_id,
                                                    const std::string& path, const Status& deleted);

}  // namespace vimo::files
