// How a server session's remote-desktop sessions get their remote helper: the launcher starts
// the helper process in the console user's session, connects its link, writes the request as the
// link's first line and starts the link's own tasks (the writer of the command queue, the reader
// of the helper's reports). What it hands back is the running link; what the session does with it
// (registration, parked commands, the close) is the remote-desktop feature's.
//
// The agent's launcher is the loopback link of helpers/; tests put their own in its place.
#pragma once

#include <atomic>
#include <cstddef>
#include <memory>
#include <string>

#include <boost/asio/thread_pool.hpp>

#include "shared/messages/server_message.h"
#include "src/base/async_queue.h"
#include "src/base/error.h"
#include "src/base/runtime.h"
#include "src/net/agent_sender.h"
#include "src/remote_desktop/helper_process_handle.h"
#include "src/remote_desktop/report_budget.h"

// A helper's command queue is compiled once, in remote_desktop_sessions.cpp.
VIMO_EXTERN_QUEUE(vimo::ServerMessage);

namespace vimo {

// The transport a helper serves, for the logs of its start and its end.
enum class HelperTransport { Relay, WebCodecs, WebRtc };

// Room of a remote helper's link queue, per direction.
inline constexpr std::size_t kHelperLinkCapacity = 32;

// What one launch is given.
struct HelperLaunch {
  std::string device_id;
  std::string session_id;
  // Where the link's reader sends the helper's reports of its session.
  AgentSender sender;
  // Whether the session is (still) in ad-hoc support, read when the link ends.
  std::shared_ptr<std::atomic<bool>> adhoc_mode = std::make_shared<std::atomic<bool>>(false);
  // Where the launch's blocking work and the helper's reaping run.
  boost::asio::thread_pool* blocking = nullptr;
  // The link's first line: the request, as the helper is to see it.
  ServerMessage first;
  HelperTransport transport = HelperTransport::WebRtc;
  // Where the link takes the room for the reports it queues (none: no bound).
  std::shared_ptr<ReportBudgets> report_budgets;
};

// A helper whose link runs.
struct StartedLink {
  // The commands for the helper; releasing every sender ends the link's writer.
  QueueSender<ServerMessage> commands;
  std::unique_ptr<HelperProcessHandle> process;
  // Set once a newer helper of the same session has taken this one's place: the link's end is
  // then not reported as the session's.
  std::shared_ptr<std::atomic<bool>> displaced = std::make_shared<std::atomic<bool>>(false);
};

class HelperLauncher {
 public:
  virtual ~HelperLauncher() = default;
  // The helper for `launch`, running, or why not. A launch that fails leaves nothing running: a
  // helper already started is killed with its process group.
  virtual Task<Result<StartedLink>> launch(HelperLaunch launch) = 0;
};

}  // namespace vimo
