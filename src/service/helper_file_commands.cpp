#include "src/service/helper_file_commands.h"

#include "src/admin/file_transfer.h"
#include "src/admin/file_transfer_paths.h"

namespace vimo {
namespace {

AgentError not_taking() { return error_from_message(std::string(kHelperNotTakingCommands)); }

}  // namespace

AgentMessage undelivered_file_command(const std::string& device_id, const server::FileTransferRequest& command) {
  return agent::FileTransferResult{.device_id = device_id,
                                   .session_id = command.session_id,
                                   .transfer_id = std::nullopt,
                                   .name = command.name,
                                   .success = false,
                                   .message = std::string(kHelperNotTakingCommands),
                                   .envelope = Envelope::now()};
}

AgentMessage undelivered_file_command(const std::string& device_id, const server::FileDownloadRequest& command) {
  return agent::FileDownloadResult{.device_id = device_id,
                                   .session_id = command.session_id,
                                   .transfer_id = std::nullopt,
                                   .remote_path = command.remote_path,
                                   .name = files::download_name(command.remote_path),
                                   .data_base64 = {},
                                   .success = false,
                                   .message = std::string(kHelperNotTakingCommands),
                                   .envelope = Envelope::now()};
}

AgentMessage undelivered_file_command(const std::string& device_id, const server::RemoteFsList& command) {
  return files::remote_fs_list_result(device_id, command.session_id, command.path, not_taking());
}

AgentMessage undelivered_file_command(const std::string& device_id, const server::RemoteFsMkdir& command) {
  return files::remote_fs_mkdir_result(device_id, command.session_id, command.path, Status(not_taking()));
}

AgentMessage undelivered_file_command(const std::string& device_id, const server::RemoteFsDelete& command) {
  return files::remote_fs_delete_result(device_id, command.session_id, command.path, Status(not_taking()));
}

}  // namespace vimo
