// The server's refusal of the device's credentials, carried by the error that ends the session,
// where the run loop recognises it by its type.
#pragma once

#include <string>

#include "shared/json/describe.h"
#include "src/base/error.h"

namespace vimo {

struct ServerRejected {
  std::string reason;
};

// The diagnostic text form: `ServerRejected { reason: "..." }`.
constexpr auto text_record(const ServerRejected*) {
  return json::record<ServerRejected>("ServerRejected", json::required("reason", &ServerRejected::reason));
}

// "server rejected agent credentials: {reason}"
std::string server_rejected_text(const ServerRejected& rejected);
AgentError server_rejected_error(std::string reason);
// The rejection an error carries, through any context layers; null for any other error.
inline const ServerRejected* find_server_rejected(const AgentError& error) { return error.record<ServerRejected>(); }

}  // namespace vimo
