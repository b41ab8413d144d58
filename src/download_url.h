// Download URLs the server gives for updates and packages: a URL on another of the agent's known
// servers is moved onto the server this session is connected to, and only https (or a loopback
// host) is fetched.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "src/config.h"
#include "src/error.h"

namespace vimo {

// When `url` begins with a known server's base URL (the configured one, a fallback or an override
// line; trailing "/" ignored on both sides) that is not the connected server, and continues with
// nothing or with "/", that beginning is replaced by the connected server's base. Otherwise `url`
// is returned unchanged. Byte-for-byte, case-sensitive; the first matching candidate counts.
std::string rebase_download_url(std::string_view url, const AgentConfig& config, std::string_view server_url,
                                const std::filesystem::path& config_path);

// The same over a given candidate list.
std::string rebase_download_url_on(std::string_view url, const std::vector<std::string>& candidates,
                                   std::string_view server_url);

// Refuses a download URL that is not https unless its host is a loopback address (127.0.0.0/8,
// ::1 or "localhost"). `what` names the download in the error with its article ("a package", "an update").
Status check_download_url(std::string_view url, std::string_view what);

}  // namespace vimo
