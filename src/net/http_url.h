// The parts of an http or https URL that a client needs to dial it and to address a request.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "src/base/error.h"

namespace vimo::http {

struct HttpUrl {
  bool secure = false;     // https (or wss)
  std::string scheme;      // lower case, as given: "http", "https", "ws" or "wss"
  std::string host;        // a lower-case name, an IPv4 literal, or an IPv6 literal without brackets
  std::uint16_t port = 0;  // the explicit port, or the scheme's default
  bool explicit_port = false;
  std::string target;      // path and query, never empty ("/" at least); no fragment
  // The Host header value: the host (bracketed when IPv6) and ":port" when not the default.
  std::string host_header() const;
  // Host and port as dialled, for texts: "example.com:443", "[::1]:8443".
  std::string authority() const;
};

// Parses an absolute http:// or https:// URL (with `allow_websocket`, also ws:// and wss://).
// Refuses other schemes, user information, an empty or malformed host and a bad port. Bytes of the
// path and query that may not stand in a request line (controls, space, non-ASCII and a few
// delimiters) are percent-encoded.
Result<HttpUrl> parse_url(std::string_view text, bool allow_websocket = false);

}  // namespace vimo::http
