#include "tests/support/webrtc_viewer_bridge.h"

#include <string>
#include <vector>

#include "shared/messages/server_message.h"

namespace vimo::testing {
namespace {

bool is_viewer(const RecordedConnection& c) { return c.target.rfind(kViewerPath, 0) == 0; }

}  // namespace

ViewerBridge::ViewerBridge(TestManagementServer& server, AgentTexts agent_texts) : server_(server) {
  server_.on_text([this, agent_texts = std::move(agent_texts)](std::size_t index,
                                                               const std::string& text) -> std::vector<std::string> {
    const std::size_t count = server_.connection_count();
    if (is_viewer(server_.connection(index))) {
      auto command = parse_server_message(text);
      if (!command.ok()) return {R"({"type":"bridge_error","message":"not a server command"})"};
      const bool session_command = std::holds_alternative<server::RemoteDesktopRequest>(command.value()) ||
                                   std::holds_alternative<server::RemoteDesktopIce>(command.value()) ||
                                   std::holds_alternative<server::RemoteDesktopControl>(command.value()) ||
                                   std::holds_alternative<server::RemoteDesktopClose>(command.value());
      if (!session_command) return {R"({"type":"bridge_error","message":"not a remote-desktop command"})"};
      std::string canonical;
      serialize_server_message(command.value(), canonical);
      for (std::size_t i = count; i-- > 0;) {
        const auto c = server_.connection(i);
        if (!is_viewer(c) && !c.ended) {
          server_.send_text(i, canonical);
          return {};
        }
      }
      return {R"({"type":"bridge_error","message":"no agent connection"})"};
    }
    if (report_type(text).rfind("remote_desktop_", 0) != 0) {
      return agent_texts ? agent_texts(index, text) : std::vector<std::string>();
    }
    for (std::size_t i = 0; i < count; ++i) {
      const auto c = server_.connection(i);
      if (is_viewer(c) && !c.ended) server_.send_text(i, text);
    }
    return {};
  });
}

bool ViewerBridge::wait_for_agent() const {
  return server_.wait_until([this] {
    for (std::size_t i = 0; i < server_.connection_count(); ++i)
      if (server_.connection(i).target.rfind(kViewerPath, 0) != 0) return true;
    return false;
  });
}

}  // namespace vimo::testing
