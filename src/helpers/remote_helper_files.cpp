#include "src/helpers/remote_helper_files.h"

#include <filesystem>
#include <utility>

#include <fmt/format.h>

#include "shared/messages/agent_message.h"
#include "src/admin/file_transfer.h"
#include "src/admin/file_transfer_browse.h"
#include "src/admin/file_transfer_download.h"
#include "src/admin/file_transfer_paths.h"
#include "src/admin/file_transfer_upload.h"
#include "src/base/base64.h"
#include "src/helpers/helper_process.h"
#include "src/logging/logging.h"

namespace vimo::helpers {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kLogTarget = kRemoteHelperLogTarget;

Task<void> send_report(HelperFileScope& scope, AgentMessage report) {
  (void)co_await scope.outgoing.send(std::move(report));
}

// A downloaded file as the report carries it.
struct EncodedDownload {
  std::string name;
  std::size_t size = 0;
  std::string data_base64;
};

}  // namespace

Task<void> helper_file_upload(HelperFileScope scope, server::FileTransferRequest request) {
  Result<fs::path> written = error_from_message("");
  if (request.remote_dest_dir) {
    written = co_await files::write_upload_into_dir(*scope.pool, *request.remote_dest_dir, request.name,
                                                    std::move(request.data_base64));
  } else {
    written = co_await files::write_upload_file(*scope.pool, request.name, std::move(request.data_base64));
  }
  const bool success = written.ok();
  std::string message = success ? fmt::format("Saved to {}", written->string()) : written.error().chain_text();
  VIMO_INFO(kLogTarget, "helper file transfer result", log::dbg("session_id", request.session_id),
            log::dbg("name", request.name), log::dbg("success", success), log::dbg("message", message));
  AgentMessage report = agent::FileTransferResult{.device_id = scope.device_id,
                                                  .session_id = request.session_id,
                                                  .transfer_id = std::nullopt,
                                                  .name = request.name,
                                                  .success = success,
                                                  .message = std::move(message),
                                                  .envelope = Envelope::now()};
  co_await send_report(scope, std::move(report));
}

Task<void> helper_file_download(HelperFileScope scope, server::FileDownloadRequest request) {
  // Reading and encoding up to the download limit both stay off the runtime's threads.
  auto read = [&request]() -> Result<EncodedDownload> {
    VIMO_TRY(files::DownloadedFile file, files::read_download_file(request.remote_path, request.as_archive));
    return EncodedDownload{std::move(file.name), file.bytes.size(), base64_encode(file.bytes)};
  };
  Result<EncodedDownload> got = co_await files::on_pool<EncodedDownload>(*scope.pool, read);
  agent::FileDownloadResult result{.device_id = scope.device_id,
                                   .session_id = request.session_id,
                                   .transfer_id = std::nullopt,
                                   .remote_path = request.remote_path,
                                   .name = {},
                                   .data_base64 = {},
                                   .success = got.ok(),
                                   .message = {},
                                   .envelope = {}};
  if (got.ok()) {
    result.name = std::move(got->name);
    result.data_base64 = std::move(got->data_base64);
    result.message = fmt::format("OK ({} bytes)", got->size);
  } else {
    result.name = files::download_name(request.remote_path);
    result.message = got.error().chain_text();
  }
  VIMO_INFO(kLogTarget, "helper file download result", log::dbg("session_id", request.session_id),
            log::dbg("remote_path", request.remote_path), log::dbg("success", result.success),
            log::dbg("message", result.message));
  result.envelope = Envelope::now();
  AgentMessage report = std::move(result);
  co_await send_report(scope, std::move(report));
}

Task<void> helper_fs_list(HelperFileScope scope, server::RemoteFsList request) {
  Result<std::vector<RemoteFsEntry>> listed = co_await files::list_remote_dir(*scope.pool, request.path);
  AgentMessage report =
      files::remote_fs_list_result(scope.device_id, request.session_id, request.path, std::move(listed));
  co_await send_report(scope, std::move(report));
}

Task<void> helper_fs_mkdir(HelperFileScope scope, server::RemoteFsMkdir request) {
  Status made = co_await files::make_remote_dir(*scope.pool, request.path);
  AgentMessage report = files::remote_fs_mkdir_result(scope.device_id, request.session_id, request.path, made);
  co_await send_report(scope, std::move(report));
}

Task<void> helper_fs_delete(HelperFileScope scope, server::RemoteFsDelete request) {
  Status deleted = co_await files::delete_remote_path(*scope.pool, request.path, request.recursive);
  AgentMessage report = files::remote_fs_delete_result(scope.device_id, request.session_id, request.path, deleted);
  co_await send_report(scope, std::move(report));
}

}  // namespace vimo::helpers
