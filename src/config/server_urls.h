// The server URLs the agent may connect to: the configured one, the server's fallbacks and the
// lines of the local override file.
#pragma once

#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "src/config/config.h"

namespace vimo {

inline constexpr std::string_view kServerUrlOverrideFile = "server-urls.override";
// The largest override file that is read; a larger one is ignored with a warning.
inline constexpr std::size_t kMaxServerUrlOverrideBytes = 64 << 10;

// The lines of `server-urls.override` beside the configuration: trimmed, blank and "#" lines
// skipped. Missing, unreadable, unsafe (not a regular file, writable by group or others, or not
// owned by root when running as root), oversized or non-UTF-8 files give an empty list; unsafe
// and oversized ones are logged.
std::vector<std::string> load_server_url_overrides(const std::filesystem::path& config_path);

// `server_url` as stored, then the fallbacks and the override lines, each trimmed of white space,
// empty and repeated entries dropped.
std::vector<std::string> connect_candidates(const AgentConfig& config, const std::filesystem::path& config_path);

// The rendering of a candidate list in the log: ["a", "b"].
std::string candidate_list_text(const std::vector<std::string>& candidates);

}  // namespace vimo
