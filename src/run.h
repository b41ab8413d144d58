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

#include "src/error.h"
#include "src/runtime.h"
#include "src/session.h"
#include "src/config.h"

namespace vimo {

inline constexpr std::uint64_t kMaxReconnectDelaySecs = 60;

// `server_url` as stored, then the fallbacks and the override lines, each trimmed of white space,
// empty and repeated entries dropped.
std::vector<std::string> connect_candidates(const AgentConfig& config, const std::filesystem::path& config_path);

// The rendering of a candidate list in the log: ["a", "b"].
std::string candidate_list_text(const std::vector<std::string>& candidates);

// How one attempt ended, for observers.
struct AttemptOutcome {
  std::string candidate;
  bool clean = false;
  std::optional<std::string> error;          // outermost text
  std::optional<std::string> rejected_reason;
  std::uint64_t delay_secs = 0;              // the wait about to be taken (0 after a clean end)
};

struct RunLoopOptions {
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

}  // namespace vimo
