// vimo-test-server: the test management server as a program, for the demo and the idle-cost bench.
//
//   vimo-test-server [--port N] [--tls-dir DIR] [--record FILE] [--welcome] [--enroll-code CODE]
//                    [--operator-script FILE] [--viewer]
//
// Listens on 127.0.0.1 (with --tls-dir: over TLS with a certificate of a private CA whose
// certificate it writes to DIR/ca.pem), prints "listening on URL", appends one line per frame each
// agent sends to FILE ("CONNECTION KIND PAYLOAD"), and with --welcome answers every `hello` with a
// `welcome` that names the device the hello named. With --enroll-code it answers POST
// /api/enrollment/redeem for that one-time code with a new device id and token (401 for any other
// code). With --operator-script it plays that script (tests/support/operator_script.h) once an
// agent has greeted, printing a line "operator: ..." per step and "operator: done" at its end. With
// --viewer a WebRTC viewer reaches the agent's remote desktop through the endpoint /viewer
// (webrtc_viewer_bridge.h). Runs until SIGINT or SIGTERM.
#include <signal.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <mutex>
#include <random>
#include <string>
#include <thread>

#include "shared/json/writer.h"
#include "shared/messages/agent_message.h"

#include "tests/support/operator_script.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_management_server.h"
#include "tests/support/test_tls.h"
#include "tests/support/webrtc_viewer_bridge.h"

namespace {
std::atomic<bool> stop{false};
void on_signal(int) { stop = true; }

const char* kind_text(vimo::testing::RecordedFrame::Kind k) {
  using K = vimo::testing::RecordedFrame::Kind;
  switch (k) {
    case K::Text:
      return "text";
    case K::Binary:
      return "binary";
    case K::Ping:
      return "ping";
    case K::Pong:
      return "pong";
    case K::Close:
      return "close";
  }
  return "?";
}
// The welcome for an agent's text: none unless it is a hello.
std::vector<std::string> welcome_for(const std::string& text) {
  // Every report starts with its tag, so other reports are passed over unparsed.
  if (!text.starts_with(R"({"type":"hello")")) return {};
  auto parsed = vimo::parse_agent_message(text);
  if (!parsed.ok()) return {};
  const auto* hello = std::get_if<vimo::agent::Hello>(&parsed->kinds());
  if (hello == nullptr) return {};
  std::string welcome = R"({"type":"welcome","device_id":)";
  vimo::json::append_json_string(welcome, hello->device_id);
  welcome += R"(,"server_version":"test","server_time":"1970-01-01T00:00:00Z","heartbeat_interval_secs":10,)"
             R"("fallback_urls":[]})";
  return {welcome};
}
}  // namespace

int main(int argc, char** argv) {
  using namespace vimo::testing;
  TestManagementServer::Options options;
  std::string record_path;
  std::string tls_dir;
  bool welcome = false;
  bool viewer = false;
  std::string enroll_code;
  std::string operator_script;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    auto next = [&]() -> std::string {
      if (i + 1 >= argc) {
        std::fprintf(stderr, "%s needs a value\n", a.c_str());
        std::exit(2);
      }
      return argv[++i];
    };
    if (a == "--port")
      options.port = static_cast<std::uint16_t>(std::stoi(next()));
    else if (a == "--tls-dir")
      tls_dir = next();
    else if (a == "--record")
      record_path = next();
    else if (a == "--welcome")
      welcome = true;
    else if (a == "--enroll-code")
      enroll_code = next();
    else if (a == "--operator-script")
      operator_script = next();
    else if (a == "--viewer")
      viewer = true;
    else {
      std::fprintf(
          stderr,
          "usage: vimo-test-server [--port N] [--tls-dir DIR] [--record FILE] [--welcome] [--enroll-code CODE]\n"
          "                        [--operator-script FILE] [--viewer]\n");
      return 2;
    }
  }
  std::vector<OperatorStep> steps;
  if (!operator_script.empty()) {
    auto loaded = load_operator_script(operator_script);
    if (!loaded.ok()) {
      std::fprintf(stderr, "vimo-test-server: %s\n", loaded.error().chain_text().c_str());
      return 2;
    }
    steps = std::move(*loaded);
  }
  if (!tls_dir.empty()) {
    auto ca = TestCa::create("Vimo Demo CA");
    options.tls = ca.issue_server();
    write_file(tls_dir + "/ca.pem", ca.cert_pem());
  }
  ::signal(SIGINT, on_signal);
  ::signal(SIGTERM, on_signal);
  ::signal(SIGPIPE, SIG_IGN);

  // Only the observer below sees the frames: none is kept in memory.
  options.keep_payloads = false;
  std::mutex out_mu;
  // Outlives the server, whose observer calls it.
  std::unique_ptr<OperatorScriptPlayer> player;
  TestManagementServer server(options);
  if (!operator_script.empty()) {
    player = std::make_unique<OperatorScriptPlayer>(server, std::move(steps), [&](const std::string& line) {
      std::lock_guard lock(out_mu);
      std::cout << "operator: " << line << std::endl;
    });
  }
  std::ofstream record;
  if (!record_path.empty()) record.open(record_path, std::ios::app);
  server.on_frame([&](std::size_t conn, const RecordedFrame& f) {
    if (player) player->on_frame(conn, f);
    if (!record.is_open()) return;
    std::lock_guard lock(out_mu);
    record << conn << ' ' << kind_text(f.kind) << ' ' << f.payload << '\n';
    record.flush();
  });
  ViewerBridge::AgentTexts greet;
  if (welcome) greet = [](std::size_t, const std::string& text) { return welcome_for(text); };
  std::unique_ptr<ViewerBridge> bridge;
  if (viewer) {
    bridge = std::make_unique<ViewerBridge>(server, greet);
  } else if (greet) {
    server.on_text(greet);
  }
  if (!enroll_code.empty()) {
    server.on_http([&, enrolled = 0](const std::string& method, const std::string& target,
                                     const std::string& body) mutable -> TestManagementServer::HttpReply {
      if (method != "POST" || target != "/api/enrollment/redeem") return {404, R"({"error":"not found"})"};
      // The agent writes its request compactly, so the code member has this exact form.
      if (body.find("\"code\":\"" + enroll_code + "\"") == std::string::npos) {
        return {401, R"({"error":"invalid or expired code"})"};
      }
      ++enrolled;
      std::string token;
      std::random_device rd;
      for (int i = 0; i < 16; ++i) token += "0123456789abcdef"[rd() % 16];
      {
        std::lock_guard lock(out_mu);
        std::cout << "enrolled device demo-device-" << enrolled << std::endl;
      }
      return {200, R"({"device_id":"demo-device-)" + std::to_string(enrolled) + R"(","device_token":")" + token +
                       R"(","heartbeat_interval_secs":10,"fallback_server_urls":[]})"};
    });
  }
  std::cout << "listening on " << server.base_url() << std::endl;
  while (!stop) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  if (player) player->stop();
  return 0;
}
