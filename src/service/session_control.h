// The commands that steer the session itself: the server's greeting (`welcome`), a new heartbeat
// period (`config`) and the switch from ad-hoc to persistent support (`upgrade_to_persistent`),
// with the storing of the fallback server URLs the greeting carries.
//
// None of them fails: trouble with the configuration file is logged and the session goes on.
// They touch the file synchronously; the dispatcher runs them where blocking is allowed.
#pragma once

#include <atomic>
#include <filesystem>
#include <string>
#include <vector>

#include "shared/messages/server_session.h"
#include "src/config/config.h"
#include "src/config/config_file.h"
#include "src/service/report_timers.h"

namespace vimo {

// Stores `urls` as the fallback server URLs of the configuration file, unless they equal (same
// entries, same order, byte for byte) the fallbacks of `config`. The file is read again and only
// its `fallback_server_urls` is replaced, so what changed on disk since the session started
// stays. A failure is logged and otherwise ignored; `config` is never changed.
void store_fallback_server_urls(const AgentConfig& config, const std::filesystem::path& config_path,
                                const std::vector<std::string>& urls, const ConfigStorageOptions& storage = {});

// Logs the greeting, stores its fallback URLs (against `config`, the configuration the session
// was started with), then applies its heartbeat period.
void handle_welcome(const server::Welcome& welcome, const AgentConfig& config, const std::filesystem::path& config_path,
                    HeartbeatTimer& heartbeat, const ConfigStorageOptions& storage = {});

// Logs the new period (also when it is the one in force) and applies it.
void handle_config(const server::Config& command, HeartbeatTimer& heartbeat);

// Clears `adhoc_mode` first, whatever follows, then rewrites the configuration file with support
// mode "persistent" (the file as it is on disk, not the session's record).
void handle_upgrade_to_persistent(std::atomic<bool>& adhoc_mode, const std::filesystem::path& config_path,
                                  const ConfigStorageOptions& storage = {});

}  // namespace vimo
