// The body of the `run` subcommand: loads the configuration, prepares ad-hoc mode, then runs one
// server session after another for the life of the process, moving over the candidate server
// URLs with a doubling back-off after failures.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/thread_pool.hpp>

#include "src/base/error.h"
#include "src/base/runtime.h"
#include "src/config/config.h"
#include "src/service/session.h"

namespace vimo {

inline constexpr std::uint64_t kMaxReconnectDelaySecs = 60;

// How one attempt ended, for observers.
struct AttemptOutcome {
  std::string candidate;
  bool clean = false;
  std::optional<std::string> error;  // outermost text
  std::optional<std::string> rejected_reason;
  std::uint64_t delay_secs = 0;  // the wait about to be taken (0 after a clean end)
};

struct RunLoopOptions {
  explicit RunLoopOptions(boost::asio::thread_pool& blocking) : env(blocking) {}

  SessionEnv env;
  // The configuration loader; `load_agent_config` when unset.
  std::function<Result<AgentConfig>(const std::filesystem::path&)> load_config;
  // The session to run; `run_server_session` when unset.
  std::function<Task<Status>(const std::string& candidate, const std::filesystem::path& config_path,
                             const AgentConfig& config, SessionEnv& env)>
      session;
  // The back-off wait; false ends the loop (only tests stop it). A timer when unset.
  std::function<Task<bool>(std::chrono::steady_clock::duration)> wait;
  // Told about every attempt's end.
  std::function<void(const AttemptOutcome&)> on_attempt;
};

// Never returns in service; returns an error only when the start-up configuration cannot be
// loaded, and success only when a test's wait hook stops it.
Task<Status> run_agent_loop(std::filesystem::path config_path, RunLoopOptions options);

// The body of `run`: the service.
Task<Status> run_agent(Runtime& runtime, std::optional<std::filesystem::path> config);

}  // namespace vimo
