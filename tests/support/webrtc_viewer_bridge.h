// The viewer endpoint of the test management server: a WebSocket at /viewer through which a
// WebRTC viewer reaches the agent. The viewer's texts are server commands for the remote-desktop
// session (remote_desktop_request with its offer, remote_desktop_ice, remote_desktop_control,
// remote_desktop_close); each is read, written again in its canonical form and sent on the newest
// agent connection (/api/agents/connect). The agent's remote-desktop reports (answer, candidates,
// diagnostics, close, displays, performance) go back to every viewer connection unchanged.
//
//   TestManagementServer server;
//   ViewerBridge bridge(server);   // takes over the server's text script
//
// `agent_texts`, when given, answers the agents' other texts as a text script would.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "tests/support/test_management_server.h"

namespace vimo::testing {

inline constexpr const char* kViewerPath = "/viewer";

class ViewerBridge {
 public:
  using AgentTexts = std::function<std::vector<std::string>(std::size_t, const std::string&)>;
  explicit ViewerBridge(TestManagementServer& server, AgentTexts agent_texts = {});
  ViewerBridge(const ViewerBridge&) = delete;
  ViewerBridge& operator=(const ViewerBridge&) = delete;

  // Waits until an agent connection is open, as a viewer's first command needs one; false when
  // none opened within the server's usual wait.
  bool wait_for_agent() const;

 private:
  TestManagementServer& server_;
};

}  // namespace vimo::testing
