#include "src/service/session_control.h"

#include "src/config/server_urls.h"
#include "src/logging/logging.h"
#include "src/logging/run_log_target.h"
#include "src/logging/server_text.h"

namespace vimo {

namespace {

// The file as it is now with only its fallback list replaced, saved.
Status replace_stored_fallbacks(const std::filesystem::path& config_path, const std::vector<std::string>& urls,
                                const ConfigStorageOptions& storage) {
  VIMO_TRY(AgentConfig stored, load_agent_config(config_path, storage));
  stored.fallback_server_urls = urls;
  return save_agent_config(stored, config_path, storage);
}

}  // namespace

void store_fallback_server_urls(const AgentConfig& config, const std::filesystem::path& config_path,
                                const std::vector<std::string>& urls, const ConfigStorageOptions& storage) {
  if (urls == config.fallback_server_urls) return;
  Status saved = replace_stored_fallbacks(config_path, urls, storage);
  if (!saved.ok()) {
    VIMO_WARN(kRunLogTarget, "could not persist fallback server URLs",
              log::server_disp("error", saved.error().plain_text()));
    return;
  }
  VIMO_INFO(kRunLogTarget, "stored server-provided fallback URLs",
            log::server_disp("fallbacks", candidate_list_text(urls)));
}

void handle_welcome(const server::Welcome& welcome, const AgentConfig& config, const std::filesystem::path& config_path,
                    HeartbeatTimer& heartbeat, const ConfigStorageOptions& storage) {
  VIMO_INFO(kRunLogTarget, "server welcomed us", log::server_dbg("device_id", welcome.device_id),
            log::dbg("heartbeat_interval_secs", welcome.heartbeat_interval_secs));
  store_fallback_server_urls(config, config_path, welcome.fallback_urls, storage);
  set_heartbeat_interval(heartbeat, welcome.heartbeat_interval_secs);
}

void handle_config(const server::Config& command, HeartbeatTimer& heartbeat) {
  VIMO_INFO(kRunLogTarget, "server pushed new heartbeat interval",
            log::dbg("heartbeat_interval_secs", command.heartbeat_interval_secs));
  set_heartbeat_interval(heartbeat, command.heartbeat_interval_secs);
}

void handle_upgrade_to_persistent(std::atomic<bool>& adhoc_mode, const std::filesystem::path& config_path,
                                  const ConfigStorageOptions& storage) {
  VIMO_INFO(kRunLogTarget, "server upgraded this agent from ad-hoc to persistent");
  adhoc_mode.store(false, std::memory_order_relaxed);
  auto loaded = load_agent_config(config_path, storage);
  if (!loaded.ok()) {
    VIMO_WARN(kRunLogTarget, "failed to load config for upgrade to persistent",
              log::disp("error", loaded.error().plain_text()));
    return;
  }
  AgentConfig upgraded = std::move(*loaded);
  upgraded.support_mode = SupportMode::Persistent;
  Status saved = save_agent_config(upgraded, config_path, storage);
  if (!saved.ok()) {
    VIMO_WARN(kRunLogTarget, "failed to save upgraded persistent config",
              log::disp("error", saved.error().plain_text()));
    return;
  }
  VIMO_INFO(kRunLogTarget, "agent config updated to persistent mode");
}

}  // namespace vimo
