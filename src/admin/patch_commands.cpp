#include "src/admin/patch_commands.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "src/admin/patch_queue.h"
#include "src/base/runtime.h"
#include "src/logging/logging.h"
#include "src/logging/run_log_target.h"

namespace vimo {

namespace {

std::optional<PatchRequest> read_request(const server::Command& command) {
  const json::JsonValue& payload = command.payload;
  const json::JsonValue* id = payload.is_object() ? payload.get("patch_id") : nullptr;
  if (id == nullptr || !id->is_string() || id->as_string()->empty()) {
    VIMO_WARN(kRunLogTarget, "patch command missing patch_id", log::dbg("id", command.id),
              log::dbg("kind", command.kind));
    return std::nullopt;
  }
  PatchRequest request{.attempt_id = command.id, .patch_id = *id->as_string(), .title = *id->as_string()};
  if (const json::JsonValue* title = payload.get("title"); title != nullptr && title->is_string()) {
    request.title = *title->as_string();
  }
  return request;
}

Task<void> enqueue_on_service_queue(Job job, std::string device_id, AgentSender sender) {
  std::shared_ptr<PatchQueue> queue = service_patch_queue();
  co_await queue->enqueue(std::move(job), std::move(device_id), std::move(sender));
}

}  // namespace

std::optional<Job> patch_install_job(const server::Command& command) {
  auto request = read_request(command);
  if (!request) return std::nullopt;
  Job job;
  job.attempt_id = std::move(request->attempt_id);
  job.patch_id = std::move(request->patch_id);
  job.title = std::move(request->title);
  if (const json::JsonValue* ids = command.payload.get("kb_article_ids"); ids != nullptr && ids->is_array()) {
    for (const json::JsonValue& v : *ids->as_array()) {
      if (v.is_string()) job.kb_article_ids.push_back(*v.as_string());
    }
  }
  const json::JsonValue* until_done = command.payload.get("reboot_until_done");
  job.reboot_until_done = until_done != nullptr && until_done->is_true();
  job.awaiting_reboot = false;
  return job;
}

std::optional<PatchRequest> patch_uninstall_request(const server::Command& command) { return read_request(command); }

void start_patch_install(const server::Command& command, const std::string& device_id, const AgentSender& sender,
                         const boost::asio::any_io_executor& ex) {
  std::optional<Job> job = patch_install_job(command);
  if (!job) return;
  VIMO_INFO(kRunLogTarget, "queueing patch install", log::dbg("id", command.id), log::dbg("patch_id", job->patch_id),
            log::dbg("kind", command.kind));
  Task<void> task = enqueue_on_service_queue(std::move(*job), device_id, sender);
  boost::asio::co_spawn(ex, std::move(task), boost::asio::detached);
}

void start_patch_uninstall(const server::Command& command, const std::string& device_id, const AgentSender& sender,
                           const boost::asio::any_io_executor& ex) {
  std::optional<PatchRequest> request = patch_uninstall_request(command);
  if (!request) return;
  VIMO_INFO(kRunLogTarget, "starting patch operation", log::dbg("id", command.id),
            log::dbg("patch_id", request->patch_id), log::dbg("kind", command.kind));
  Task<void> task = handle_patch_uninstall(std::move(*request), device_id, sender, patch_tool_pool());
  boost::asio::co_spawn(ex, std::move(task), boost::asio::detached);
}

}  // namespace vimo
