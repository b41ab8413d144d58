#include "src/config/server_urls.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "shared/base/utf8.h"
#include "src/base/file_write.h"
#include "src/base/trusted_file.h"
#include "src/base/unicode_space.h"
#include "src/base/unique_fd.h"
#include "src/config/bounded_read.h"
#include "src/logging/logging.h"

namespace vimo {

namespace {

constexpr std::string_view kLogTarget = "vimo_agent::config";
namespace fs = std::filesystem;

void warn_override(const fs::path& path, std::string_view reason) {
  VIMO_WARN(kLogTarget, "ignoring server URL override file", log::disp("path", path.string()),
            log::disp("reason", reason));
}

}  // namespace

std::vector<std::string> load_server_url_overrides(const fs::path& config_path) {
  fs::path path = config_path;
  path.replace_filename(kServerUrlOverrideFile);
  if (path.native().find('\0') != std::string::npos) return {};
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (fd.get() < 0) {
    if (errno == ELOOP) warn_override(path, "it is a symbolic link");
    return {};
  }
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return {};
  if (auto reason = untrusted_file_reason(st, ::geteuid() == 0)) {
    warn_override(path, fmt::format("it is {}", *reason));
    return {};
  }
  if (static_cast<std::uint64_t>(st.st_size) > kMaxServerUrlOverrideBytes) {
    warn_override(path, fmt::format("it is larger than {} bytes", kMaxServerUrlOverrideBytes));
    return {};
  }
  auto bytes = read_at_most(fd.get(), kMaxServerUrlOverrideBytes);
  if (!bytes.ok()) return {};
  std::string_view text = as_text(*bytes);
  if (!is_valid_utf8(text)) return {};
  std::vector<std::string> urls;
  std::size_t pos = 0;
  while (pos < text.size()) {
    std::size_t nl = text.find('\n', pos);
    std::string_view line = text.substr(pos, nl == std::string_view::npos ? std::string_view::npos : nl - pos);
    pos = nl == std::string_view::npos ? text.size() : nl + 1;
    if (nl != std::string_view::npos && !line.empty() && line.back() == '\r') line.remove_suffix(1);
    line = trim_unicode_space(line);
    if (line.empty() || line.front() == '#') continue;
    urls.emplace_back(line);
  }
  return urls;
}

std::vector<std::string> connect_candidates(const AgentConfig& config, const std::filesystem::path& config_path) {
  std::vector<std::string> out{config.server_url};
  auto add = [&](std::string_view entry) {
    std::string t(trim_unicode_space(entry));
    if (t.empty() || std::find(out.begin(), out.end(), t) != out.end()) return;
    out.push_back(std::move(t));
  };
  for (const auto& f : config.fallback_server_urls) add(f);
  for (const auto& o : load_server_url_overrides(config_path)) add(o);
  return out;
}

std::string candidate_list_text(const std::vector<std::string>& candidates) {
  std::string out = "[";
  for (size_t i = 0; i < candidates.size(); ++i) {
    if (i) out += ", ";
    out += log::debug_quote(candidates[i]);
  }
  out += ']';
  return out;
}

}  // namespace vimo
