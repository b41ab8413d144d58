#include "src/config/diag.h"

#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include "shared/json/pretty.h"
#include "src/base/utf8_lossy.h"
#include "src/base/version.h"
#include "src/config/config.h"
#include "src/platform/host_info.h"

namespace vimo {
namespace {

constexpr std::size_t kLogTailLines = 50;

std::optional<std::string> read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream ss;
  ss << in.rdbuf();
  if (in.bad()) return std::nullopt;
  return ss.str();
}

std::vector<std::string> log_tail(const std::filesystem::path& path) {
  auto text = read_file(path);
  if (!text || !is_valid_utf8(*text)) return {};
  return last_lines(*text, kLogTailLines);
}

void write_config_entry(json::PrettyObject& snapshot, const Result<AgentConfig>& loaded) {
  json::write_pretty_key(snapshot, "config");
  auto config = json::begin_pretty_object(snapshot.out, snapshot.depth + 1);
  if (loaded.ok()) {
    json::write_pretty_string_entry(config, "agent_version", loaded->agent_version);
    json::write_pretty_string_entry(config, "device_id", loaded->device_id);
    json::write_pretty_string_entry(config, "device_token", "<redacted>");
    json::write_pretty_string_entry(config, "server_url", loaded->server_url);
  } else {
    json::write_pretty_string_entry(config, "error", loaded.error().chain_text());
  }
  json::end_pretty_object(config);
}

bool user_is_root() {
  const char* user = std::getenv("USER");
  return user != nullptr && std::string_view(user) == "root";
}

}  // namespace

std::vector<std::string> last_lines(std::string_view text, std::size_t count) {
  std::vector<std::string_view> lines;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    std::string_view line = text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    if (end != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
    lines.push_back(line);
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  std::size_t first = lines.size() > count ? lines.size() - count : 0;
  return std::vector<std::string>(lines.begin() + static_cast<std::ptrdiff_t>(first), lines.end());
}

Result<std::string> diag_snapshot(const DiagSources& sources) {
  // 1. The host name, shown even when it is not UTF-8.
  auto host = host_name_bytes();
  const std::string hostname = host ? utf8_lossy(*host) : std::string("unknown");
  // 2. The configuration, through the service's own loader with all its checks and repairs.
  auto loaded = load_agent_config(sources.config_path, sources.storage);
  bool present = loaded.ok();
  if (!present) {
    struct stat st;
    present = ::stat(sources.config_path.c_str(), &st) == 0;
  }
  // 3-4. The members, written in byte order of their names.
  std::string out;
  auto snapshot = json::begin_pretty_object(out, 1);
  json::write_pretty_string_list_entry(snapshot, "agent_log_tail", log_tail(sources.service_log));
  json::write_pretty_string_entry(snapshot, "agent_version", kAgentVersion);
  json::write_pretty_string_entry(snapshot, "build_id", kBuildId);
  write_config_entry(snapshot, loaded);
  json::write_pretty_string_entry(snapshot, "config_path", sources.config_path.string());
  json::write_pretty_bool_entry(snapshot, "config_present", present);
  json::write_pretty_string_entry(snapshot, "hostname", hostname);
  json::write_pretty_bool_entry(snapshot, "is_elevated", user_is_root());
  json::write_pretty_string_entry(snapshot, "os_version", os_product_version_text().value_or("unknown"));
  json::write_pretty_key(snapshot, "service");
  auto service = json::begin_pretty_object(out, 2);
  json::write_pretty_string_entry(service, "note", "service status is only tracked on Windows");
  json::end_pretty_object(service);
  json::write_pretty_string_entry(snapshot, "service_install_path", "C:\\Program Files\\Vimo\\vimo-agent.exe");
  json::write_pretty_string_list_entry(snapshot, "vimo_agent_pids", {});
  json::end_pretty_object(snapshot);
  return out;
}

Status run_diag() {
  VIMO_TRY(auto text, diag_snapshot());
  text += '\n';
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
  return {};
}

}  // namespace vimo
