#include "src/net/http_url.h"

#include <cctype>

#include <boost/asio/ip/address.hpp>

#include "shared/base/hex.h"

namespace vimo::http {
namespace {

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

bool name_char(char c) { return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '-' || c == '.' || c == '_'; }

// Bytes allowed as they are in a request target.
bool target_char(unsigned char c) {
  if (c <= 0x20 || c >= 0x7F) return false;
  switch (c) {
    case '"':
    case '<':
    case '>':
    case '`':
    case '{':
    case '}':
    case '\\':
    case '^':
    case '|':
      return false;
    default:
      return true;
  }
}

std::uint16_t default_port(bool secure) { return secure ? 443 : 80; }

}  // namespace

std::optional<UrlParts> split_url(std::string_view text) {
  const auto sep = text.find("://");
  if (sep == std::string_view::npos || sep == 0) return std::nullopt;
  UrlParts parts;
  parts.scheme = text.substr(0, sep);
  const std::string_view rest = text.substr(sep + 3);
  const auto authority_end = rest.find_first_of("/?#");
  std::string_view authority = rest.substr(0, authority_end);
  if (const auto at = authority.rfind('@'); at != std::string_view::npos) {
    parts.has_userinfo = true;
    authority.remove_prefix(at + 1);
  }
  parts.host_port = authority;
  if (authority_end != std::string_view::npos) {
    const std::string_view tail = rest.substr(authority_end);
    parts.path_and_query = tail.substr(0, tail.find('#'));
  }
  return parts;
}

std::optional<BracketedHost> split_bracketed(std::string_view host_port) {
  const auto close = host_port.find(']');
  if (close == std::string_view::npos) return std::nullopt;
  return BracketedHost{host_port.substr(1, close - 1), host_port.substr(close + 1)};
}

std::optional<std::string> canonical_ipv6(std::string_view inner) {
  boost::system::error_code ec;
  const auto address = boost::asio::ip::make_address_v6(std::string(inner), ec);
  if (ec) return std::nullopt;
  return address.to_string();
}

std::optional<std::uint16_t> port_number(std::string_view digits) {
  if (digits.empty() || digits.size() > 5) return std::nullopt;
  unsigned value = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + unsigned(c - '0');
  }
  if (value > 65535) return std::nullopt;
  return static_cast<std::uint16_t>(value);
}

std::string HttpUrl::host_header() const {
  std::string h = host.find(':') != std::string::npos ? "[" + host + "]" : host;
  if (port != default_port(secure)) h += ":" + std::to_string(port);
  return h;
}

std::string HttpUrl::authority() const {
  std::string h = host.find(':') != std::string::npos ? "[" + host + "]" : host;
  return h + ":" + std::to_string(port);
}

Result<HttpUrl> parse_url(std::string_view text, bool allow_websocket) {
  auto fail = [&](std::string_view why) { return error_fmt("invalid URL \"{}\": {}", std::string(text), why); };
  const auto parts = split_url(text);
  if (!parts) return fail("expected scheme://host");
  HttpUrl url;
  url.scheme = lower(parts->scheme);
  if (url.scheme == "https" || (allow_websocket && url.scheme == "wss")) {
    url.secure = true;
  } else if (url.scheme == "http" || (allow_websocket && url.scheme == "ws")) {
    url.secure = false;
  } else {
    return fail(fmt::format("unsupported scheme \"{}\"", url.scheme));
  }
  if (parts->has_userinfo) return fail("user information is not supported");

  const std::string_view authority = parts->host_port;
  std::string_view port_text;
  if (authority.starts_with("[")) {
    const auto bracketed = split_bracketed(authority);
    if (!bracketed) return fail("unclosed IPv6 address");
    auto address = canonical_ipv6(bracketed->inner);
    if (!address) return fail("malformed IPv6 address");
    url.host = std::move(*address);
    if (!bracketed->rest.empty()) {
      if (bracketed->rest.front() != ':') return fail("unexpected text after the IPv6 address");
      port_text = bracketed->rest.substr(1);
      url.explicit_port = true;
    }
  } else {
    const auto colon = authority.find(':');
    const std::string_view host = authority.substr(0, colon);
    if (colon != std::string_view::npos) {
      port_text = authority.substr(colon + 1);
      url.explicit_port = true;
    }
    if (host.empty()) return fail("empty host");
    for (char c : host) {
      if (!name_char(c)) return fail("invalid character in host");
    }
    url.host = lower(host);
  }
  if (url.explicit_port) {
    const auto port = port_number(port_text);
    if (!port || *port == 0) return fail("invalid port");
    url.port = *port;
  } else {
    url.port = default_port(url.secure);
  }

  // Path and query; the fragment never leaves the client.
  const std::string_view target = parts->path_and_query;
  if (target.empty() || target.front() == '?') url.target = "/";
  for (unsigned char c : target) {
    if (target_char(c)) {
      url.target += static_cast<char>(c);
    } else {
      url.target += '%';
      append_hex(url.target, c, HexCase::Upper);
    }
  }
  return url;
}

}  // namespace vimo::http
