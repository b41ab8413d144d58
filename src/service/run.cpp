#include "src/service/run.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>

#include <fmt/format.h>

#include <algorithm>

#include "src/base/async_sync.h"
#include "src/config/config_file.h"
#include "src/config/server_urls.h"
#include "src/logging/logging.h"
#include "src/service/session_registries.h"
#include "src/service/session_watchers.h"

namespace vimo {

namespace {

constexpr std::string_view kLogTarget = "vimo_agent::run";

}  // namespace


Task<Status> run_agent_loop(std::filesystem::path config_path, RunLoopOptions options) {
  auto ex = co_await boost::asio::this_coro::executor;
  SessionEnv& env = options.env;
  auto& services = *env.services;

  auto load = [&](const std::filesystem::path& path) {
    return options.load_config ? options.load_config(path) : load_agent_config(path);
  };
  auto loaded = load(config_path);
  if (!loaded.ok()) {
    co_return std::move(loaded).error().context(fmt::format("loading config from {}", config_path.string()));
  }
  AgentConfig config = std::move(*loaded);

  if (config.support_mode == SupportMode::AdHoc) {
    VIMO_INFO(kLogTarget,
              "starting in ad-hoc support mode; will self-uninstall only when the end user ends the session from the "
              "on-screen banner");
    services.prepare_adhoc_dir();
    services.start_adhoc_banner_supervisor(ex, config_path);
    // One end-request watcher for the whole process, so that a request made while no session
    // runs is still honoured.
    if (!env.end_request) env.end_request = std::make_shared<EndRequestLink>();
    boost::asio::co_spawn(ex, watch_adhoc_end_request(env.end_request, config.device_id, config_path, env.services),
                          boost::asio::detached);
  }
  services.remove_stale_update_artifacts();
  VIMO_INFO(kLogTarget, "vimo-agent starting", log::dbg("device_id", config.device_id),
            log::dbg("server", config.server_url), log::dbg("build_id", kBuildId));

  std::uint64_t delay_secs = 1;
  std::uint64_t attempts = 0;
  while (true) {
    if (auto again = load(config_path); again.ok()) config = std::move(*again);
    const bool adhoc = config.support_mode == SupportMode::AdHoc;
    if (env.end_request) env.end_request->set_configured_adhoc(adhoc);
    if (adhoc) services.clear_adhoc_session_info(std::nullopt);

    const auto candidates = connect_candidates(config, config_path);
    const auto n = candidates.size();
    const auto i = static_cast<size_t>(attempts % n);
    const std::string candidate = candidates[i];
    if (n > 1 && i == 0) {
      VIMO_INFO(kLogTarget, "connect candidates (primary + fallbacks + overrides)",
                log::disp("candidates", candidate_list_text(candidates)));
    }

    Status ended;
    if (options.session) {
      ended = co_await options.session(candidate, config_path, config, env);
    } else {
      ended = co_await run_server_session(candidate, config_path, config, env);
    }
    AttemptOutcome outcome;
    outcome.candidate = candidate;
    if (ended.ok()) {
      VIMO_INFO(kLogTarget, "connection closed cleanly, reconnecting");
      delay_secs = 1;
      outcome.clean = true;
      if (options.on_attempt) options.on_attempt(outcome);
      continue;
    }
    const AgentError& error = ended.error();
    outcome.error = error.plain_text();
    outcome.delay_secs = delay_secs;
    if (const ServerRejected* rejected = find_server_rejected(error)) {
      outcome.rejected_reason = rejected->reason;
      VIMO_ERROR(kLogTarget,
                 fmt::format("server rejected this agent's credentials (auth failure, not a transport problem); "
                             "retrying in {}s",
                             delay_secs),
                 log::dbg("reason", rejected->reason));
    } else {
      VIMO_WARN(kLogTarget, fmt::format("agent run failed, retrying in {}s", delay_secs),
                log::disp("error", error.plain_text()), log::dbg("url", candidate));
    }
    if (options.on_attempt) options.on_attempt(outcome);
    ++attempts;
    const auto wait = env.timings.second * static_cast<std::int64_t>(delay_secs);
    if (options.wait) {
      if (!co_await options.wait(wait)) co_return Status();
    } else {
      co_await sleep_for(wait);
    }
    delay_secs = std::min<std::uint64_t>(delay_secs * 2, kMaxReconnectDelaySecs);
  }
}

Task<Status> run_agent(Runtime& runtime, std::optional<std::filesystem::path> config) {
  RunLoopOptions options;
  options.env.blocking = &runtime.blocking_pool();
  std::filesystem::path path = config.value_or(std::filesystem::path(kDefaultConfigPath));
  co_return co_await run_agent_loop(path, std::move(options));
}

}  // namespace vimo
