// The agent's one reading of absolute URLs: `split_url` cuts one at its delimiters, and the rules of
// each user sit on top of it. `parse_url` holds the HTTP client's rules; the server connection
// applies its own, more lenient ones to the WebSocket URL (server_connection.h).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "src/base/error.h"

namespace vimo::http {

// An absolute URL cut at its delimiters, each part as written and not yet checked.
struct UrlParts {
  std::string_view scheme;          // before "://", never empty
  bool has_userinfo = false;        // "user@" stands before the host
  std::string_view host_port;       // the authority after any user information
  std::string_view path_and_query;  // without the fragment: empty, or from the first '/' or '?'
};

// None when the text does not start with "scheme://".
std::optional<UrlParts> split_url(std::string_view text);

// An IPv6 literal at the start of an authority: "[inner]rest".
struct BracketedHost {
  std::string_view inner;  // between the brackets, not yet checked
  std::string_view rest;   // after ']': empty, or ":port" when well formed
};

// For `host_port` that starts with '['; none when its ']' is missing.
std::optional<BracketedHost> split_bracketed(std::string_view host_port);

// The IPv6 address `inner` in its canonical text form; none when it is not one.
std::optional<std::string> canonical_ipv6(std::string_view inner);

// One to five decimal digits of at most 65535 (0 included); none otherwise.
std::optional<std::uint16_t> port_number(std::string_view digits);

struct HttpUrl {
  bool secure = false;     // https (or wss)
  std::string scheme;      // lower case, as given: "http", "https", "ws" or "wss"
  std::string host;        // a lower-case name, an IPv4 literal, or an IPv6 literal without brackets
  std::uint16_t port = 0;  // the explicit port, or the scheme's default
  bool explicit_port = false;
  std::string target;  // path and query, never empty ("/" at least); no fragment
  // The Host header value: the host (bracketed when IPv6) and ":port" when not the default.
  std::string host_header() const;
  // Host and port as dialled, for texts: "example.com:443", "[::1]:8443".
  std::string authority() const;
};

// The URL a reference (a redirect's Location) names when read against the absolute URL `base`, as
// RFC 3986 resolves it: a reference with a scheme stands as it is; "//authority/p" takes the base's
// scheme; "/p" also its authority; "?q" also its path; any other relative path is joined to the
// base path's directory. "." and ".." segments of the resulting path are removed, the fragment is
// dropped, and blanks around the reference are ignored. None when `base` has no "scheme://".
std::optional<std::string> resolve_reference(std::string_view base, std::string_view reference);

// Parses an absolute http:// or https:// URL (with `allow_websocket`, also ws:// and wss://).
// Refuses other schemes, user information, an empty or malformed host and a bad port. Bytes of the
// path and query that may not stand in a request line (controls, space, non-ASCII and a few
// delimiters) are percent-encoded.
Result<HttpUrl> parse_url(std::string_view text, bool allow_websocket = false);

}  // namespace vimo::http
