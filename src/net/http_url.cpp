#include "src/net/http_url.h"

#include <cctype>
#include <vector>

#include <boost/asio/ip/address.hpp>
#include <fmt/format.h>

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

namespace {

// RFC 3986 5.2.4 on an absolute path.
std::string remove_dot_segments(std::string_view path) {
  std::vector<std::string_view> kept;
  bool ends_in_directory = false;
  std::size_t at = path.starts_with('/') ? 1 : 0;
  for (;;) {
    const std::size_t slash = path.find('/', at);
    const std::string_view segment =
        path.substr(at, slash == std::string_view::npos ? std::string_view::npos : slash - at);
    ends_in_directory = false;
    if (segment == ".") {
      ends_in_directory = true;
    } else if (segment == "..") {
      if (!kept.empty()) kept.pop_back();
      ends_in_directory = true;
    } else {
      kept.push_back(segment);
    }
    if (slash == std::string_view::npos) break;
    at = slash + 1;
  }
  std::string out = "/";
  for (std::size_t i = 0; i < kept.size(); ++i) {
    if (i > 0) out += '/';
    out += kept[i];
  }
  if (ends_in_directory && !kept.empty()) out += '/';
  return out;
}

// Whether the reference begins with "scheme:".
bool has_scheme(std::string_view reference) {
  const auto colon = reference.find(':');
  if (colon == std::string_view::npos || colon == 0) return false;
  const auto first = static_cast<unsigned char>(reference[0]);
  if (!std::isalpha(first)) return false;
  for (std::size_t i = 1; i < colon; ++i) {
    const auto c = static_cast<unsigned char>(reference[i]);
    if (!std::isalnum(c) && c != '+' && c != '-' && c != '.') return false;
  }
  return true;
}

}  // namespace

std::optional<std::string> resolve_reference(std::string_view base, std::string_view reference) {
  const auto parts = split_url(base);
  if (!parts) return std::nullopt;
  while (!reference.empty() && (reference.front() == ' ' || reference.front() == '\t')) reference.remove_prefix(1);
  while (!reference.empty() && (reference.back() == ' ' || reference.back() == '\t')) reference.remove_suffix(1);
  reference = reference.substr(0, reference.find('#'));
  if (has_scheme(reference)) return std::string(reference);

  const std::string_view scheme = parts->scheme;
  if (reference.starts_with("//")) return fmt::format("{}:{}", scheme, reference);
  // The base's authority as written, user information included.
  const std::string_view after_scheme = base.substr(scheme.size() + 3);
  const std::string_view authority = after_scheme.substr(0, after_scheme.find_first_of("/?#"));
  const std::string_view base_target = parts->path_and_query;
  const std::string_view base_path = base_target.substr(0, base_target.find('?'));

  const std::string_view ref_path = reference.substr(0, reference.find('?'));
  const std::string_view ref_query = reference.substr(ref_path.size());
  std::string path;
  std::string_view query = ref_query;
  if (reference.empty()) {
    path = base_path.empty() ? "/" : std::string(base_path);
    query = base_target.substr(base_path.size());
  } else if (ref_path.empty()) {
    path = base_path.empty() ? "/" : std::string(base_path);
  } else if (ref_path.starts_with('/')) {
    path = remove_dot_segments(ref_path);
  } else {
    const auto last_slash = base_path.rfind('/');
    const std::string directory =
        last_slash == std::string_view::npos ? std::string("/") : std::string(base_path.substr(0, last_slash + 1));
    path = remove_dot_segments(directory + std::string(ref_path));
  }
  return fmt::format("{}://{}{}{}", scheme, authority, path, query);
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
