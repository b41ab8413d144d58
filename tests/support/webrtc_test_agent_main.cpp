// vimo-webrtc-test-agent: the agent side of a WebRTC remote-desktop session for tests, doing what
// the remote helper does with the calls it makes: set-up, answer, encode loop, the viewer's
// candidates and the operator's bitrate (max(v, 200) kbit/s). It runs a test management server
// with the viewer endpoint on 127.0.0.1, prints "listening on PORT", connects to it as the agent
// and serves remote-desktop commands until its standard input closes.
//
//   vimo-webrtc-test-agent --standin DIR [--display WxH] [--fps N] [--replay FILE]
//
// DIR becomes the stand-in directory of a Mac with one display of that size (1920x1080 by
// default), Screen Recording granted. Every report is logged as one "report TEXT" line; the
// session's end as "session ended STATUS" with the milliseconds since the viewer's close.
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <map>
#include <mutex>
#include <string>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "shared/messages/agent_message.h"
#include "shared/messages/server_message.h"
#include "src/base/runtime.h"
#include "src/logging/logging.h"
#include "src/net/agent_sender.h"
#include "src/platform/frameworks/standin_directory.h"
#include "src/webrtc/encode_loop.h"
#include "src/webrtc/session.h"

#include "tests/support/agent_connection.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_management_server.h"
#include "tests/support/webrtc_viewer_bridge.h"

namespace {

namespace asio = boost::asio;
using namespace vimo;

constexpr std::string_view kLogTarget = "vimo_agent::webrtc_test_agent";

struct Live {
  std::shared_ptr<webrtc::PeerConnection> peer;
  std::shared_ptr<webrtc::BitrateState> bitrate;
};

struct Agent {
  Agent(Runtime& r, AgentSender s) : runtime(r), sender(std::move(s)) {}
  Runtime& runtime;
  AgentSender sender;
  std::string device_id = "test-device";
  webrtc::EncodeLoopOptions loop_options;
  std::mutex mu;
  std::map<std::string, Live> sessions;
};

Task<void> queue(AgentSender& sender, AgentMessage message) { (void)co_await sender.send(std::move(message)); }

Task<void> run_session(Agent& agent, server::RemoteDesktopRequest request) {
  Task<Result<webrtc::WebRtcSession>> setup =
      webrtc::create_webrtc_session(agent.runtime.blocking_pool(), agent.sender, agent.device_id, request.session_id,
                                    request.sdp, request.codec, request.ice_servers);
  auto made = co_await std::move(setup);
  if (!made.ok()) {
    VIMO_WARN(kLogTarget, "WebRTC set-up failed", log::error_field(made.error()));
    AgentMessage closed = agent::RemoteDesktopClosed{agent.device_id, request.session_id,
                                                     RemoteDesktopCloseReason::CodecNegotiationFailed,
                                                     made.error().chain_text(), Envelope::now()};
    co_await queue(agent.sender, std::move(closed));
    co_return;
  }
  webrtc::WebRtcSession session = std::move(made).value();
  {
    std::lock_guard lock(agent.mu);
    agent.sessions[request.session_id] = Live{session.peer_connection, session.bitrate_state};
  }
  AgentMessage answer =
      agent::RemoteDesktopAnswer{agent.device_id, request.session_id, session.answer_sdp, Envelope::now()};
  co_await queue(agent.sender, std::move(answer));
  auto [select_tx, select_rx] = make_watch<std::uint32_t>(0);
  Task<Status> loop =
      webrtc::run_webrtc_encode_loop(agent.runtime.blocking_pool(), std::move(session), agent.device_id,
                                     request.session_id, agent.sender, std::move(select_rx), agent.loop_options);
  Status ended = co_await std::move(loop);
  {
    std::lock_guard lock(agent.mu);
    agent.sessions.erase(request.session_id);
  }
  VIMO_INFO(kLogTarget, "session ended", log::dbg("ok", ended.ok()));
  AgentMessage closed = agent::RemoteDesktopClosed{
      agent.device_id, request.session_id, RemoteDesktopCloseReason::AgentClosed,
      ended.ok() ? std::nullopt : std::optional<std::string>(ended.error().chain_text()), Envelope::now()};
  co_await queue(agent.sender, std::move(closed));
}

Task<void> apply_candidate(Agent& agent, server::RemoteDesktopIce ice) {
  std::shared_ptr<webrtc::PeerConnection> peer;
  {
    std::lock_guard lock(agent.mu);
    if (auto it = agent.sessions.find(ice.session_id); it != agent.sessions.end()) peer = it->second.peer;
  }
  if (!peer) co_return;
  Task<Status> added = webrtc::add_remote_ice_candidate(peer, ice.candidate, ice.sdp_mid, ice.sdp_m_line_index);
  Status done = co_await std::move(added);
  if (!done.ok()) VIMO_WARN(kLogTarget, "remote candidate refused", log::error_field(done.error()));
}

void apply_control(Agent& agent, const server::RemoteDesktopControl& control) {
  if (!control.max_bitrate_kbps) return;
  std::lock_guard lock(agent.mu);
  auto it = agent.sessions.find(control.session_id);
  if (it == agent.sessions.end()) return;
  std::lock_guard state(it->second.bitrate->mutex);
  it->second.bitrate->kbps = std::max<std::uint32_t>(*control.max_bitrate_kbps, 200);
}

// One server command: sessions and candidates run on their own; a control applies at once.
Task<void> handle_frame(Agent& agent, std::string text) {
  auto command = parse_server_message(text);
  if (!command.ok()) co_return;
  auto ex = agent.runtime.executor();
  if (auto* request = std::get_if<server::RemoteDesktopRequest>(&command.value())) {
    Task<void> session = run_session(agent, std::move(*request));
    asio::co_spawn(ex, std::move(session), asio::detached);
  } else if (auto* ice = std::get_if<server::RemoteDesktopIce>(&command.value())) {
    Task<void> apply = apply_candidate(agent, std::move(*ice));
    asio::co_spawn(ex, std::move(apply), asio::detached);
  } else if (auto* control = std::get_if<server::RemoteDesktopControl>(&command.value())) {
    apply_control(agent, *control);
  }
}

}  // namespace

int main(int argc, char** argv) {
  std::string standin;
  std::string display = "1920x1080";
  std::string fps = "30";
  std::string replay;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string flag = argv[i];
    if (flag == "--standin") standin = argv[i + 1];
    if (flag == "--display") display = argv[i + 1];
    if (flag == "--fps") fps = argv[i + 1];
    if (flag == "--replay") replay = argv[i + 1];
  }
  if (standin.empty()) {
    std::cerr << "usage: vimo-webrtc-test-agent --standin DIR [--display WxH] [--fps N] [--replay FILE]\n";
    return 2;
  }
  const auto x = display.find('x');
  const std::string width = display.substr(0, x);
  const std::string height = display.substr(x + 1);
  std::string content = R"("content": "desktop")";
  if (!replay.empty()) {
    content = R"("content": "replay", "replay": {"file": ")" + replay + R"(", "width": )" + width + R"(, "height": )" +
              height + "}";
  }
  const std::filesystem::path dir(standin);
  testing::write_file(dir / "tcc.json", R"({"screen_recording": true})");
  testing::write_file(dir / "displays.json", R"({"displays": [{"id": 1, "capture_size": [)" + width + ", " + height +
                                                 "], \"fps\": " + fps + ", " + content + "}]}");
  testing::write_executable(dir / "sw_vers", "#!/bin/sh\necho 14.5\n");
  frameworks::ScopedStandinDirectory scoped(dir);

  log::SubscriberOptions logs;  // to standard output, one flushed write per line
  const char* filter = std::getenv("VIMO_LOG");
  logs.filter = filter && *filter ? filter : "info";
  logs.colour = false;
  log::install_subscriber(logs);

  testing::TestManagementServer server;
  testing::ViewerBridge bridge(server);

  auto runtime = Runtime::create(Runtime::Options{.worker_threads = 2, .blocking_threads = 4});
  if (!runtime.ok()) return 1;
  auto [tx, rx] = make_agent_queue();
  Agent agent{*runtime.value(), tx};
  agent.loop_options.capture.sw_vers = dir / "sw_vers";
  Task<void> main_task = testing::serve_agent_connection(
      server.port(), std::move(rx), [&agent](std::string text) { return handle_frame(agent, std::move(text)); },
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
  _exit(0);  // the sessions' threads are not waited for
}
