// Which server URLs the agent talks to: over TLS, or in the clear only to a loopback host, so that
// the device token and the enrollment code never cross a network unencrypted.
#pragma once

#include <string_view>

#include "src/base/error.h"

namespace vimo {

// 127.0.0.0/8, ::1, or the name "localhost" (any case).
bool is_loopback_host(std::string_view host);

// A connection candidate (a server base URL, as `open_server_connection` takes it) whose WebSocket
// would run in the clear (ws, or http, which becomes ws) to a host other than a loopback one is
// refused. A URL the connection cannot read at all passes: connecting fails on it with its own text.
Status check_connect_candidate(std::string_view base_url);

// The same rule for a URL the HTTP client fetches (the enrollment request), read as that client
// reads it.
Status check_enrollment_url(std::string_view url);

}  // namespace vimo
