#include "src/net/server_transport.h"

#include <algorithm>
#include <cctype>

#include <boost/asio/ip/address.hpp>
#include <fmt/format.h>

#include "src/net/http_url.h"
#include "src/net/server_connection.h"

namespace vimo {

namespace {

bool equals_lower(std::string_view text, std::string_view lower) {
  return text.size() == lower.size() && std::equal(text.begin(), text.end(), lower.begin(), [](char a, char b) {
           return std::tolower(static_cast<unsigned char>(a)) == b;
         });
}

AgentError refused(std::string_view url) {
  return error_fmt("refusing {}: the server is reached only over https, or over http to a loopback host", url);
}

}  // namespace

bool is_loopback_host(std::string_view host) {
  if (equals_lower(host, "localhost")) return true;
  boost::system::error_code ec;
  const auto address = boost::asio::ip::make_address(std::string(host), ec);
  return !ec && address.is_loopback();
}

Status check_connect_candidate(std::string_view base_url) {
  // Read exactly as connecting reads it, so that the host checked is the host dialled.
  auto request = build_ws_request(build_agent_connect_url(base_url));
  if (!request.ok()) return {};
  // Only ws is dialled in the clear: connecting refuses every scheme but ws and wss.
  if (request->scheme != "ws") return {};
  if (is_loopback_host(request->host)) return {};
  return refused(base_url);
}

Status check_enrollment_url(std::string_view url) {
  auto parsed = http::parse_url(url);
  if (!parsed.ok()) return {};  // the client refuses it with its own text
  if (parsed->secure || is_loopback_host(parsed->host)) return {};
  return refused(url);
}

}  // namespace vimo
