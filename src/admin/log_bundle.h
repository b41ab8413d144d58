// The operator's request for the agent's logs: the buffered log lines and, when it can be built,
// a ZIP bundle of them and the log files, answered with one "remote_desktop_logs_response".
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/thread_pool.hpp>

#include "shared/json/rfc3339.h"
#include "shared/messages/server_remote_desktop.h"
#include "src/base/error.h"
#include "src/base/runtime.h"
#include "src/logging/logbuf.h"
#include "src/net/agent_sender.h"

namespace vimo {

// The buffer time of a request's `since`.
LogTime log_time_of(const json::UtcTime& time);

struct LogRequestOptions {
  LogBundleOptions bundle;
  // The buffer the lines come from; the process's own when null.
  const LogBuffer* buffer = nullptr;
  // Builds the Base64 bundle from the lines; `encode_log_bundle` with `bundle` when unset.
  std::function<Result<std::string>(std::vector<std::string>)> encode;
};

// The lines recorded strictly after `since` (all without it), the bundle built from them on the
// blocking pool, and the response; always answers (a failed bundle only leaves out the archive).
Task<Status> handle_logs_request(const server::RemoteDesktopLogsRequest& command, const std::string& device_id,
                                 AgentSender& sender, boost::asio::thread_pool& blocking,
                                 LogRequestOptions options = {});

}  // namespace vimo
