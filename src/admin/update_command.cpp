#include "src/admin/update_command.h"

#include "src/logging/logging.h"
#include "src/logging/run_log_target.h"
#include "src/logging/server_text.h"

namespace vimo::update {

AsyncMutex& update_turn() {
  // Process-wide: an update may outlive the session that ordered it.
  static AsyncMutex turn;
  return turn;
}

Task<UpdateOutcome> handle_update_command(boost::asio::thread_pool& pool, UpdateProgressSink& sink,
                                          UpdateCommand command, UpdateLayout layout) {
  VIMO_INFO(kRunLogTarget, "server offered an agent update", log::server_dbg("build_id", command.build_id));
  co_await sink.progress(UpdateStep::Accepted, StepStatus::Succeeded, "Agent accepted the update command.", 5);
  co_await sink.progress(UpdateStep::Downloading, StepStatus::Running,
                         "Downloading and verifying the replacement agent package.", 20);

  Status done = co_await download_agent_update(pool, command.url, command.build_id, command.sha256, std::move(layout));
  if (!done.ok()) {
    const std::string text = done.error().chain_text();
    VIMO_WARN(kRunLogTarget, "agent self-update failed; staying on current build",
              log::server_error_field(done.error()));
    co_await sink.progress(UpdateStep::Recovery, StepStatus::Failed, text, 100);
    co_await sink.result(false, text);
    co_return UpdateOutcome::StayingOnCurrentBuild;
  }
  co_await sink.progress(UpdateStep::Restarting, StepStatus::Running,
                         "Replacement staged; restarting the Vimo agent service.", 85);
  co_await sink.result(true, "update helper launched; exiting for replacement");
  co_return UpdateOutcome::Restarting;
}

}  // namespace vimo::update
