#include "src/dispatch.h"

#include <fmt/format.h>

#include "src/logging.h"

namespace vimo {

namespace {
constexpr std::string_view kLogTarget = "vimo_agent::run";
}  // namespace

Task<Status> handle_server_message(ServerFrame frame, DispatchContext& context) {
  switch (frame.kind) {
    case ServerFrame::Kind::Close:
      VIMO_INFO(kLogTarget, "server closed connection");
      co_return Status();
    case ServerFrame::Kind::Text:
      break;
    default:
      co_return Status();
  }
  auto parsed = parse_server_message(frame.payload);
  if (!parsed.ok()) {
    co_return std::move(AgentError::from_source(parsed.error().text())
                            .context(fmt::format("parsing server message ({} bytes)", frame.payload.size())));
  }
  const ServerMessage& message = *parsed;
  if (const auto* rejected = std::get_if<server::Rejected>(&message)) {
    co_return server_rejected_error(rejected->reason);
  }
  // The handlers of the other kinds plug in here.
  VIMO_DEBUG(kLogTarget, "server message not handled by this build", log::dbg("type", server_message_type(message)));
  co_return Status();
}

}  // namespace vimo
