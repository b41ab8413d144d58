#include "src/download_url.h"

#include <boost/asio/ip/address.hpp>

#include "src/http_url.h"
#include "src/run.h"

namespace vimo {

namespace {

std::string_view without_trailing_slashes(std::string_view text) {
  while (!text.empty() && text.back() == '/') text.remove_suffix(1);
  return text;
}

}  // namespace

std::string rebase_download_url_on(std::string_view url, const std::vector<std::string>& candidates,
                                   std::string_view server_url) {
  const std::string_view base = without_trailing_slashes(server_url);
  for (const auto& candidate : candidates) {
    const std::string_view c = without_trailing_slashes(candidate);
    if (c == base) continue;
    if (!url.starts_with(c)) continue;
    const std::string_view rest = url.substr(c.size());
    if (!rest.empty() && rest.front() != '/') continue;
    std::string out(base);
    out += rest;
    return out;
  }
  return std::string(url);
}

std::string rebase_download_url(std::string_view url, const AgentConfig& config, std::string_view server_url,
                                const std::filesystem::path& config_path) {
  return rebase_download_url_on(url, connect_candidates(config, config_path), server_url);
}

Status check_download_url(std::string_view url, std::string_view what) {
  VIMO_TRY(auto parsed, http::parse_url(url));
  if (parsed.secure || parsed.host == "localhost") return {};
  boost::system::error_code ec;
  const auto address = boost::asio::ip::make_address(parsed.host, ec);
  if (!ec && address.is_loopback()) return {};
  return error_fmt("{} is only downloaded over https unless its host is a loopback address", what);
}

}  // namespace vimo
