#include "src/net/http_url.h"

#include <boost/asio/ip/address.hpp>

#include <cctype>

namespace vimo::http {
namespace {

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

bool name_char(char c) {
  return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '-' || c == '.' || c == '_';
}

// Bytes allowed as they are in a request target.
bool target_char(unsigned char c) {
  if (c <= 0x20 || c >= 0x7F) return false;
  switch (c) {
    case '"': case '<': case '>': case '`': case '{': case '}': case '\\': case '^': case '|':
      return false;
    default:
      return true;
  }
}

std::uint16_t default_port(bool secure) { return secure ? 443 : 80; }

}  // namespace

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
  auto sep = text.find("://");
  if (sep == std::string_view::npos || sep == 0) return fail("expected scheme://host");
  HttpUrl url;
  url.scheme = lower(text.substr(0, sep));
  if (url.scheme == "https" || (allow_websocket && url.scheme == "wss")) {
    url.secure = true;
  } else if (url.scheme == "http" || (allow_websocket && url.scheme == "ws")) {
    url.secure = false;
  } else {
    return fail(fmt::format("unsupported scheme \"{}\"", url.scheme));
  }
  std::string_view rest = text.substr(sep + 3);
  std::size_t auth_end = rest.find_first_of("/?#");
  std::string_view authority = rest.substr(0, auth_end);
  std::string_view tail = auth_end == std::string_view::npos ? std::string_view() : rest.substr(auth_end);
  if (authority.find('@') != std::string_view::npos) return fail("user information is not supported");

  std::string_view port_text;
  if (authority.starts_with("[")) {
    auto close = authority.find(']');
    if (close == std::string_view::npos) return fail("unclosed IPv6 address");
    std::string inner(authority.substr(1, close - 1));
    boost::system::error_code ec;
    auto addr = boost::asio::ip::make_address_v6(inner, ec);
    if (ec) return fail("malformed IPv6 address");
    url.host = addr.to_string();
    std::string_view after = authority.substr(close + 1);
    if (!after.empty()) {
      if (after.front() != ':') return fail("unexpected text after the IPv6 address");
      port_text = after.substr(1);
      url.explicit_port = true;
    }
  } else {
    auto colon = authority.find(':');
    std::string_view host = authority.substr(0, colon);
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
    if (port_text.empty() || port_text.size() > 5) return fail("invalid port");
    unsigned value = 0;
    for (char c : port_text) {
      if (c < '0' || c > '9') return fail("invalid port");
      value = value * 10 + unsigned(c - '0');
    }
    if (value == 0 || value > 65535) return fail("invalid port");
    url.port = static_cast<std::uint16_t>(value);
  } else {
    url.port = default_port(url.secure);
  }

  // Path and query; the fragment never leaves the client.
  std::string_view target = tail.substr(0, tail.find('#'));
  if (target.empty() || target.front() == '?') url.target = "/";
  static constexpr char kHex[] = "0123456789ABCDEF";
  for (unsigned char c : target) {
    if (target_char(c)) {
      url.target += static_cast<char>(c);
    } else {
      url.target += '%';
      url.target += kHex[c >> 4];
      url.target += kHex[c & 0xF];
    }
  }
  return url;
}

}  // namespace vimo::http
