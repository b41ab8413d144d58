// What the operator is told about a file command for a session that a remote helper serves when
// the helper's link would not take the command: the command's own failure report, so that no
// transfer or listing is left waiting for an answer that never comes.
#pragma once

#include <string>
#include <string_view>

#include "shared/messages/agent_message.h"
#include "shared/messages/server_file_transfer.h"
#include "shared/messages/server_remote_files.h"

namespace vimo {

inline constexpr std::string_view kHelperNotTakingCommands =
    "the session's helper is not taking commands; the request was not carried out";

AgentMessage undelivered_file_command(const std::string& device_id, const server::FileTransferRequest& command);
AgentMessage undelivered_file_command(const std::string& device_id, const server::FileDownloadRequest& command);
AgentMessage undelivered_file_command(const std::string& device_id, const server::RemoteFsList& command);
AgentMessage undelivered_file_command(const std::string& device_id, const server::RemoteFsMkdir& command);
AgentMessage undelivered_file_command(const std::string& device_id, const server::RemoteFsDelete& command);

}  // namespace vimo
