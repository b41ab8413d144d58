// The server's patch commands, `command` messages of the kinds "patch.install", "patch.uninstall"
// and "patch.scan". Each starts a task of its own and returns at once; the tasks report through the
// session's sender.
#pragma once

#include <optional>
#include <string>

#include <boost/asio/any_io_executor.hpp>

#include "shared/messages/server_device.h"
#include "shared/records/patch_queue_record.h"
#include "src/admin/patch_install.h"
#include "src/net/agent_sender.h"

namespace vimo {

inline constexpr std::string_view kPatchInstallKind = "patch.install";
inline constexpr std::string_view kPatchUninstallKind = "patch.uninstall";
inline constexpr std::string_view kPatchScanKind = "patch.scan";

// The job a "patch.install" command asks for: `attempt_id` the command's id, "patch_id",
// "title" (the patch id when not a string), the string elements of "kb_article_ids" and
// "reboot_until_done" (only the JSON value true). None when the payload is not an object or its
// patch id is missing or empty.
std::optional<Job> patch_install_job(const server::Command& command);
// The same for "patch.uninstall" (id, patch id, title).
std::optional<PatchRequest> patch_uninstall_request(const server::Command& command);

// "patch.install": queues the job on the service's patch queue. A command without a patch id is
// logged ("patch command missing patch_id") and dropped.
void start_patch_install(const server::Command& command, const std::string& device_id, const AgentSender& sender,
                         const boost::asio::any_io_executor& ex);
// "patch.uninstall": runs the removal task.
void start_patch_uninstall(const server::Command& command, const std::string& device_id, const AgentSender& sender,
                           const boost::asio::any_io_executor& ex);

}  // namespace vimo
