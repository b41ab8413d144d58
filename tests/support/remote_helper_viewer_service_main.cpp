// vimo-remote-helper-viewer-service: the service's side of helper-served remote desktop for a
// viewer test on the simulated Mac. It runs a test management server with the viewer endpoint on
// 127.0.0.1, connects to it as the agent, prints "listening on PORT" and hands every server frame
// to the service's dispatcher, whose remote-desktop commands start the real remote helper (through
// launchctl and sudo as the console user) and forward to its link. Reports go back to the server
// as the session's forwarder would send them, each also logged as one "report TYPE" line. Runs
// until its standard input closes.
//
//   vimo-remote-helper-viewer-service --agent PATH-TO-vimo-agent
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <memory>
#include <string>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "shared/messages/agent_message.h"
#include "src/base/runtime.h"
#include "src/helpers/helper_link_start.h"
#include "src/logging/logging.h"
#include "src/net/agent_sender.h"
#include "src/remote_desktop/desktop_helpers.h"
#include "src/remote_desktop/remote_desktop_sessions.h"
#include "src/service/command_context.h"
#include "src/service/dispatch.h"

#include "tests/support/agent_connection.h"
#include "tests/support/config_test_util.h"
#include "tests/support/fake_self_maintenance.h"
#include "tests/support/session_control_test_util.h"
#include "tests/support/test_management_server.h"
#include "tests/support/webrtc_viewer_bridge.h"

namespace {

namespace asio = boost::asio;
using namespace vimo;

constexpr std::string_view kLogTarget = "vimo_agent::remote_helper_viewer_service";

// What one server session's commands use.
struct Service {
  Service(Runtime& runtime, AgentSender sender, std::filesystem::path agent, std::chrono::seconds close_kill_delay)
      : runtime(runtime), sender(std::move(sender)) {
    config = vimo::testing::sample_config();
    config.device_id = "viewer-device";
    // The service's own helper kills: a closed helper keeps its time to exit by itself.
    helpers::HelperLinkSettings start;
    start.launch.executable = std::move(agent);
    RemoteDesktopSettings settings;
    settings.close_kill_delay = close_kill_delay;
    features.add(std::make_shared<RemoteDesktopSessions>(helpers::loopback_helper_launcher(std::move(start)),
                                                         default_desktop_helpers(), settings));
  }

  CommandContext context() {
    return CommandContext{.origin = {config, store.path, server_url},
                          .storage = store.storage,
                          .sender = sender,
                          .heartbeat = heartbeat,
                          .adhoc_mode = adhoc_mode,
                          .features = features,
                          .self = self,
                          .blocking = runtime.blocking_pool()};
  }

  Runtime& runtime;
  AgentSender sender;
  vimo::testing::TempConfigStore store;
  AgentConfig config;
  std::string server_url = "https://rmm.example.test";
  HeartbeatTimer heartbeat;
  std::atomic<bool> adhoc_mode{false};
  SessionFeatures features;
  vimo::testing::FakeSelfMaintenance self;
};

// One server frame through the service's dispatcher, as the session's reader hands it on.
Task<void> dispatch_frame(Service& service, std::string text) {
  CommandContext ctx = service.context();
  Task<Status> handled = handle_server_message(ServerFrame{ServerFrame::Kind::Text, std::move(text)}, ctx);
  Status done = co_await std::move(handled);
  if (!done.ok()) VIMO_WARN(kLogTarget, "server frame refused", log::error_field(done.error()));
}

}  // namespace

int main(int argc, char** argv) {
  std::string agent;
  // The service's kill of a closed helper; a test of the helper's own exit sets it past the time a
  // loaded machine's sanitizer build takes to end a process.
  auto close_kill_delay = std::chrono::duration_cast<std::chrono::seconds>(RemoteDesktopSettings{}.close_kill_delay);
  bool usage = false;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string option = argv[i];
    if (option == "--agent") {
      agent = argv[i + 1];
    } else if (option == "--close-kill-delay") {
      char* end = nullptr;
      const long secs = std::strtol(argv[i + 1], &end, 10);
      if (end == argv[i + 1] || *end != '\0' || secs < 1 || secs > 600) usage = true;
      close_kill_delay = std::chrono::seconds(secs);
    } else {
      usage = true;
    }
  }
  if (agent.empty() || usage) {
    std::cerr << "usage: vimo-remote-helper-viewer-service --agent PATH [--close-kill-delay SECS]\n";
    return 2;
  }

  log::SubscriberOptions logs;  // to standard output, one flushed write per line
  logs.filter = "info";
  logs.colour = false;
  log::install_subscriber(logs);

  vimo::testing::TestManagementServer server;
  vimo::testing::ViewerBridge bridge(server);

  auto runtime = Runtime::create(Runtime::Options{.worker_threads = 2, .blocking_threads = 4});
  if (!runtime.ok()) return 1;
  auto [tx, rx] = make_agent_queue();
  Service service(*runtime.value(), tx, agent, close_kill_delay);
  Task<void> main_task = vimo::testing::serve_agent_connection(
      server.port(), std::move(rx), [&service](std::string text) { return dispatch_frame(service, std::move(text)); },
      std::string(kLogTarget));
  asio::co_spawn(runtime.value()->executor(), std::move(main_task), asio::detached);
  // A viewer's first command goes to the agent connection, so it has to be there first.
  if (!bridge.wait_for_agent()) {
    std::cerr << "the agent connection did not open\n";
    _exit(1);
  }
  std::printf("listening on %u\n", static_cast<unsigned>(server.port()));
  std::fflush(stdout);

  std::string ignored;
  while (std::getline(std::cin, ignored)) {
  }
  std::fflush(stdout);
  _exit(0);  // the helper's link tasks are not waited for; its process group goes with the sandbox
}
