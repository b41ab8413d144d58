// The operator's patch install and uninstall commands, started by the `command` handler as tasks
// of their own that report through the session's sender.
#pragma once

#include <string>
#include <vector>

#include <boost/asio/thread_pool.hpp>

#include "src/base/runtime.h"
#include "src/net/agent_sender.h"

namespace vimo {

struct PatchInstallRequest {
  // The command's id, which becomes the queued job's attempt id.
  std::string command_id;
  std::string patch_id;
  std::vector<std::string> kb_article_ids;
  std::string title;
  bool reboot_until_done = false;
  std::string device_id;
};

struct PatchUninstallRequest {
  std::string command_id;
  std::string device_id;
  std::string patch_id;
  std::string title;
};

// Queues the install on the persistent patch queue, which reports its acceptance, progress and
// result.
Task<void> enqueue_patch_install(PatchInstallRequest request, AgentSender sender, boost::asio::thread_pool& blocking);
// Removes the patch and reports the outcome.
Task<void> handle_patch_uninstall(PatchUninstallRequest request, AgentSender sender,
                                  boost::asio::thread_pool& blocking);

}  // namespace vimo
