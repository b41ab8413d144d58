#include "src/admin/log_bundle.h"

#include <exception>

#include "src/logging/logging.h"
#include "src/logging/run_log_target.h"

namespace vimo {

LogTime log_time_of(const json::UtcTime& time) {
  return LogTime(std::chrono::seconds(time.unix_seconds) + std::chrono::nanoseconds(time.nanos));
}

Task<Status> handle_logs_request(const server::RemoteDesktopLogsRequest& command, const std::string& device_id,
                                 AgentSender& sender, boost::asio::thread_pool& blocking, LogRequestOptions options) {
  std::optional<LogTime> since;
  if (command.since) since = log_time_of(*command.since);
  std::vector<std::string> lines =
      options.buffer != nullptr ? options.buffer->snapshot(since) : snapshot_log_buffer(since);
  const std::size_t count = lines.size();

  // A failure of the job itself (an exception) is told apart from a bundle that failed.
  struct Built {
    std::optional<Result<std::string>> archive;
    std::string failure;
  };
  auto build = [&, copy = lines]() -> Built {
    try {
      return Built{options.encode ? options.encode(copy) : encode_log_bundle(copy, options.bundle), {}};
    } catch (const std::exception& e) {
      return Built{std::nullopt, e.what()};
    }
  };
  Built built = co_await spawn_blocking(blocking, build);
  std::optional<std::string> archive;
  if (!built.archive) {
    VIMO_WARN(kRunLogTarget, "agent log bundle task failed", log::dbg("request_id", command.request_id),
              log::disp("error", built.failure));
  } else if (!built.archive->ok()) {
    VIMO_WARN(kRunLogTarget, "failed to build agent log bundle", log::dbg("request_id", command.request_id),
              log::disp("error", built.archive->error().chain_text()));
  } else {
    archive = std::move(*built.archive).value();
  }

  AgentMessage response = agent::RemoteDesktopLogsResponse{.device_id = device_id,
                                                           .request_id = command.request_id,
                                                           .lines = std::move(lines),
                                                           .archive_base64 = std::move(archive),
                                                           .envelope = Envelope::now()};
  auto sent = co_await sender.send(std::move(response));
  if (sent.ok()) {
    VIMO_INFO(kRunLogTarget, "sent agent log bundle to server", log::dbg("request_id", command.request_id),
              log::disp("count", count));
  } else {
    VIMO_WARN(kRunLogTarget, "failed to send agent log response; portal download will time out",
              log::disp("error", "the session's outgoing queue is closed"), log::dbg("request_id", command.request_id),
              log::disp("count", count));
  }
  co_return Status();
}

}  // namespace vimo
