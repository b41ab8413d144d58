// The remote helper's file operations, run in the console user's session with that user's rights:
// one short task per forwarded request (upload, download, listing, directory creation, deletion),
// which runs the file operation and puts its one report on the helper's outgoing queue. The tasks
// are not tracked: several may run at once and report in any order. A report that meets a closed
// queue is dropped.
#pragma once

#include <string>

#include <boost/asio/thread_pool.hpp>

#include "shared/messages/server_file_transfer.h"
#include "shared/messages/server_remote_files.h"
#include "src/base/runtime.h"
#include "src/net/agent_sender.h"

namespace vimo::helpers {

// What each task is given of the helper: clones of its device id and outgoing sender, and the
// pool the file work runs on.
struct HelperFileScope {
  std::string device_id;
  AgentSender outgoing;
  boost::asio::thread_pool* pool = nullptr;
};

// A one-piece upload, into `remote_dest_dir` when given: file_transfer_result with the requested
// name, "Saved to {path}" or the error chain, and no transfer id.
Task<void> helper_file_upload(HelperFileScope scope, server::FileTransferRequest request);

// The whole file (or archive) in one file_download_result: all its bytes in Base64, "OK ({n}
// bytes)"; on failure the error chain, no data and the path's last name (or "download").
Task<void> helper_file_download(HelperFileScope scope, server::FileDownloadRequest request);

// remote_fs_list_result: the entries and an empty message, or no entries and the error chain.
Task<void> helper_fs_list(HelperFileScope scope, server::RemoteFsList request);

// remote_fs_mkdir_result: "Created {path}" with the path as requested, or the error chain.
Task<void> helper_fs_mkdir(HelperFileScope scope, server::RemoteFsMkdir request);

// remote_fs_delete_result: "Deleted {path}" with the path as requested, or the error chain.
Task<void> helper_fs_delete(HelperFileScope scope, server::RemoteFsDelete request);

}  // namespace vimo::helpers
