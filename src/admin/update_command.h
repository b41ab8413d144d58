// The service's handling of the server's update command around `download_agent_update`: the log
// lines and the progress and result reports, sent through a sink the caller provides (the session
// turns them into "update_progress" and "update_result" messages with the device id, the
// command's attempt id and build id, and their envelope time).
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include <boost/asio/thread_pool.hpp>

#include "shared/records/actions.h"
#include "src/base/async_sync.h"
#include "src/base/runtime.h"
#include "src/lifecycle/update.h"

namespace vimo::update {

// Where the reports of one update go. Each call waits for room in the session's outgoing queue; a
// report that cannot be sent is dropped without failing the update.
class UpdateProgressSink {
 public:
  virtual ~UpdateProgressSink() = default;
  virtual Task<void> progress(UpdateStep step, StepStatus status, std::string message,
                              std::optional<std::uint8_t> percent) = 0;
  virtual Task<void> result(bool success, std::string message) = 0;
};

struct UpdateCommand {
  std::string url;  // after the session's rewriting onto the connected server
  std::string build_id;
  std::string sha256;
};

enum class UpdateOutcome {
  // The new build is in place and the watchdog submitted: wait kExitDelay, then end the process
  // with kExitStatusAfterUpdate.
  Restarting,
  // The update failed and was reported; the service goes on as before.
  StayingOnCurrentBuild,
};

// Held by an update from its first report to its last, so that updates never overlap (they
// share the staged file) and the reports of one are never mixed with another's.
AsyncMutex& update_turn();

Task<UpdateOutcome> handle_update_command(boost::asio::thread_pool& pool, UpdateProgressSink& sink,
                                          UpdateCommand command, UpdateLayout layout = {});

}  // namespace vimo::update
