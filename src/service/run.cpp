#include "src/service/run.h"

#include <algorithm>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>
#include <fmt/format.h>

#include "src/base/async_sync.h"
#include "src/base/version.h"
#include "src/config/config_file.h"
#include "src/config/server_urls.h"
#include "src/logging/log_paths.h"
#include "src/logging/log_rotation.h"
#include "src/logging/logging.h"
#include "src/logging/run_log_target.h"
#include "src/logging/server_text.h"
#include "src/net/server_transport.h"
#include "src/service/server_rejected.h"
#include "src/service/session_watchers.h"

namespace vimo {

namespace {

// One server session after another, over the candidate URLs, for the life of the process.
class RunLoop {
 public:
  RunLoop(std::filesystem::path config_path, RunLoopOptions& options)
      : config_path_(std::move(config_path)), options_(options), env_(options.env) {}

  Task<Status> run() {
    auto loaded = load(config_path_);
    if (!loaded.ok()) {
      co_return std::move(loaded).error().context(fmt::format("loading config from {}", config_path_.string()));
    }
    config_ = std::move(*loaded);
    co_await start_up();

    while (true) {
      const std::string candidate = next_candidate();
      Status ended = co_await run_attempt(candidate);
      const AttemptOutcome outcome = log_attempt_outcome(candidate, ended);
      if (options_.on_attempt) options_.on_attempt(outcome);
      if (outcome.clean) {
        delay_secs_ = 1;
        continue;
      }
      ++attempts_;
      const auto wait = env_.timings.time_unit * static_cast<std::int64_t>(delay_secs_);
      if (options_.wait) {
        if (!co_await options_.wait(wait)) co_return Status();
      } else {
        co_await sleep_for(wait);
      }
      delay_secs_ = std::min<std::uint64_t>(delay_secs_ * 2, kMaxReconnectDelaySecs);
    }
  }

 private:
  Result<AgentConfig> load(const std::filesystem::path& path) {
    return options_.load_config ? options_.load_config(path) : load_agent_config(path);
  }

  // What the process does once, before the first session.
  Task<void> start_up() {
    auto ex = co_await boost::asio::this_coro::executor;
    if (config_.support_mode == SupportMode::AdHoc) {
      VIMO_INFO(kRunLogTarget,
                "starting in ad-hoc support mode; will self-uninstall only when the end user ends the session from "
                "the on-screen banner");
      env_.banner->prepare_adhoc_dir();
      env_.banner->start_adhoc_banner_supervisor(ex, env_.blocking, config_path_);
    }
    executor_ = ex;
    env_.self->remove_stale_update_artifacts();
    VIMO_INFO(kRunLogTarget, "vimo-agent starting", log::dbg("device_id", config_.device_id),
              log::dbg("server", config_.server_url), log::dbg("build_id", kBuildId));
  }

  // Reloads the configuration (the last good one stays when it cannot be read), brings the
  // ad-hoc bookkeeping in step with it, and gives the server URL of this attempt: failed attempts
  // move on to the next candidate, a clean end stays with the same one.
  std::string next_candidate() {
    if (auto again = load(config_path_); again.ok()) config_ = std::move(*again);
    const bool adhoc = config_.support_mode == SupportMode::AdHoc;
    if (env_.end_request) env_.end_request->set_configured_adhoc(adhoc);
    if (adhoc) {
      env_.banner->clear_adhoc_session_info(std::nullopt);
      ensure_end_request_watcher();
    }

    const auto candidates = without_cleartext_candidates(connect_candidates(config_, config_path_));
    const auto n = candidates.size();
    const auto i = static_cast<size_t>(attempts_ % n);
    if (n > 1 && i == 0) {
      VIMO_INFO(kRunLogTarget, "connect candidates (primary + fallbacks + overrides)",
                log::server_disp("candidates", candidate_list_text(candidates)));
    }
    return candidates[i];
  }

  // The candidates after the first that would carry the device token in the clear to another
  // machine are dropped, each logged once while it stays in the list. The first, the configured
  // server, keeps its place: its attempts fail without connecting.
  std::vector<std::string> without_cleartext_candidates(std::vector<std::string> candidates) {
    std::vector<std::string> refused;
    std::vector<std::string> kept;
    for (std::size_t i = 0; i < candidates.size(); ++i) {
      Status allowed = i == 0 ? Status() : check_connect_candidate(candidates[i]);
      if (allowed.ok()) {
        kept.push_back(std::move(candidates[i]));
        continue;
      }
      if (std::find(refused_.begin(), refused_.end(), candidates[i]) == refused_.end()) {
        VIMO_WARN(kRunLogTarget, "skipping a connect candidate that is neither https nor a loopback host",
                  log::server_dbg("url", candidates[i]), log::server_disp("reason", allowed.error().plain_text()));
      }
      refused.push_back(std::move(candidates[i]));
    }
    refused_ = std::move(refused);
    return kept;
  }

  // One end-request watcher for the whole process, so that a request made while no session runs
  // is still honoured; started again for an ad-hoc attempt whenever none runs (one that ended
  // after a switch to persistent mode whose save failed, say).
  void ensure_end_request_watcher() {
    if (!env_.end_request) env_.end_request = std::make_shared<EndRequestLink>();
    if (!env_.end_request->claim_watcher()) return;
    Task<void> watcher = watch_adhoc_end_request(env_.end_request, config_.device_id, config_path_, env_.banner,
                                                 env_.self, env_.blocking);
    boost::asio::co_spawn(executor_, std::move(watcher), boost::asio::detached);
  }

  Task<Status> run_attempt(const std::string& candidate) {
    if (options_.session) co_return co_await options_.session(candidate, config_path_, config_, env_);
    co_return co_await run_server_session(candidate, config_path_, config_, env_);
  }

  AttemptOutcome log_attempt_outcome(const std::string& candidate, const Status& ended) const {
    AttemptOutcome outcome;
    outcome.candidate = candidate;
    if (ended.ok()) {
      VIMO_INFO(kRunLogTarget, "connection closed cleanly, reconnecting");
      outcome.clean = true;
      return outcome;
    }
    const AgentError& error = ended.error();
    outcome.error = error.plain_text();
    outcome.delay_secs = delay_secs_;
    if (const ServerRejected* rejected = find_server_rejected(error)) {
      outcome.rejected_reason = rejected->reason;
      VIMO_ERROR(kRunLogTarget,
                 fmt::format("server rejected this agent's credentials (auth failure, not a transport problem); "
                             "retrying in {}s",
                             delay_secs_),
                 log::server_dbg("reason", rejected->reason));
    } else {
      VIMO_WARN(kRunLogTarget, fmt::format("agent run failed, retrying in {}s", delay_secs_),
                log::server_disp("error", error.plain_text()), log::server_dbg("url", candidate),
                log::server_disp("cause", error.chain_text()));
    }
    return outcome;
  }

  std::filesystem::path config_path_;
  RunLoopOptions& options_;
  SessionEnv& env_;
  AgentConfig config_;
  boost::asio::any_io_executor executor_;
  std::uint64_t delay_secs_ = 1;
  std::uint64_t attempts_ = 0;
  // The candidates dropped at the last attempt, already logged.
  std::vector<std::string> refused_;
};

}  // namespace

Task<Status> run_agent_loop(std::filesystem::path config_path, RunLoopOptions options) {
  RunLoop loop(std::move(config_path), options);
  co_return co_await loop.run();
}

Task<Status> run_agent(Runtime& runtime, std::optional<std::filesystem::path> config) {
  // The helpers' log in /tmp is the service's own file from its start, so nothing another user put
  // there first becomes the helpers' output or is rotated.
  if (Status helper_log = prepare_shared_log_file(kHelperLogPath); !helper_log.ok()) {
    VIMO_WARN(kRunLogTarget, "failed to prepare the helper log", log::disp("path", kHelperLogPath),
              log::error_field(helper_log.error()));
  }
  RunLoopOptions options(runtime.blocking_pool());
  std::filesystem::path path = config.value_or(std::filesystem::path(kDefaultConfigPath));
  co_return co_await run_agent_loop(path, std::move(options));
}

}  // namespace vimo
