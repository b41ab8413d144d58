#include "src/service/server_rejected.h"

#include <fmt/format.h>

namespace vimo {

std::string server_rejected_text(const ServerRejected& rejected) {
  return fmt::format("server rejected agent credentials: {}", rejected.reason);
}

AgentError server_rejected_error(std::string reason) {
  ServerRejected r{std::move(reason)};
  std::string text = server_rejected_text(r);
  return AgentError::from_record(std::move(r), std::move(text));
}

}  // namespace vimo
