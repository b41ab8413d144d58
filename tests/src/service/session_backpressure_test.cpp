// A server that stops reading, or sends what no session should hold on to.
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "src/logging/logging.h"
#include "src/service/session.h"

#include "tests/support/block.h"
#include "tests/support/fake_session_services.h"
#include "tests/support/heap_peak.h"
#include "tests/support/session_test_timings.h"
#include "tests/support/test_deadline.h"
#include "tests/support/test_management_server.h"

namespace vimo {
namespace {

// A session that waits for room is given a minute to end.
VIMO_TEST_SUITE_DEADLINE(SessionBackpressure, 180);

using namespace std::chrono_literals;
using testing::RecordedFrame;
using testing::TestManagementServer;

// A shortened second, for the test about the watchdog.
constexpr auto kUnit = 50ms;

double units(std::chrono::steady_clock::duration d) {
  return std::chrono::duration<double>(d) / std::chrono::duration<double>(kUnit);
}

std::string install_package(std::size_t job, std::size_t url_bytes, std::string url = "https://127.0.0.1/") {
  url.append(url_bytes - url.size(), 'a');
  return fmt::format(R"({{"type":"install_package","job_id":"job-{}","url":"{}","sha256":"ab"}})", job, url);
}

class SessionBackpressure : public ::testing::Test {
 protected:
  std::unique_ptr<Runtime> rt = std::move(*Runtime::create({2, 2}));
  TestManagementServer server;
  testing::FakeSessionServices services;
  SessionEnv env{rt->blocking_pool()};

  SessionBackpressure() {
    services.install(env);
    env.timings = testing::quiet_session_timings();
  }

  std::future<Status> start() {
    config.server_url = server.base_url();
    config.device_id = "abc";
    config.device_token = SecretString("tok-secret");
    return testing::start_task(*rt, run_server_session(config.server_url, "/nonexistent/agent.toml", config, env));
  }

  AgentConfig config;
};

TEST_F(SessionBackpressure, AServerThatStopsReadingIsLeftAtTheLivenessDeadline) {
  // The documented 90 s watchdog, in a shortened second that its texts count in too.
  env.timings.time_unit = kUnit;
  env.timings.watchdog = kUnit * 90;
  // The heartbeats wait for room in the outgoing queue as the answers do.
  env.timings.heartbeat_timer = SessionTimings::ReportTimer{.first_delay = 200ms, .period = 500ms};
  server.set_silent(true);
  log::CapturedLog log("vimo_agent::run=info");
  auto done = start();
  ASSERT_TRUE(server.wait_until([&] { return server.connection_count() == 1; }, 10s));
  // (Texts sent before the connection's handshake is done wait for it.)
  const auto sent = std::chrono::steady_clock::now();
  // Each refusal of a plain-http URL quotes it twice (the URL and the error text): the socket's
  // buffers and then the outgoing queue fill. Then the URLs too long to be echoed.
  for (std::size_t i = 0; i < 600; ++i) server.send_text(0, install_package(i, 8000, "http://p.example/"));
  for (std::size_t i = 0; i < 300; ++i) server.send_text(0, install_package(i, 64 << 10));
  ASSERT_EQ(done.wait_for(60s), std::future_status::ready) << "the session waits for room for ever";
  const Status result = done.get();
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error().chain_text(), "server did not respond to WebSocket pings for 90s");
  // Not before the watchdog would have ended it: the frames handled, all sent after `sent`, moved it.
  EXPECT_GE(units(std::chrono::steady_clock::now() - sent), 89.0);
  const auto lines = log.lines();
  EXPECT_THAT(lines, ::testing::Contains(::testing::HasSubstr(
                         "WARN server stopped responding to WebSocket pings; reconnecting timeout_secs=90")));
  // It was a wait for room that ended: the session never got to the later commands.
  std::size_t offers = 0;
  for (const auto& line : lines) offers += line.find("server offered a package deployment") != std::string::npos;
  EXPECT_LT(offers, 900u);
}

TEST_F(SessionBackpressure, AQueueThatFillsAndDrainsKeepsTheSession) {
  // The server reads everything: the handlers wait for room now and then, never as long as the
  // liveness deadline.
  auto done = start();
  ASSERT_TRUE(server.wait_until([&] { return server.texts(0).size() >= 4; }, 10s));
  for (std::size_t i = 0; i < 600; ++i) server.send_text(0, install_package(i, 8000, "http://p.example/"));
  ASSERT_TRUE(server.wait_until([&] { return server.report_count(0, "install_package_result") == 600; }, 90s));
  EXPECT_EQ(done.wait_for(0s), std::future_status::timeout);
  server.close(0);
  ASSERT_EQ(done.wait_for(10s), std::future_status::ready);
  EXPECT_TRUE(done.get().ok());
}

TEST_F(SessionBackpressure, AHugeUrlIsRefusedAndLoggedOnlyInPart) {
  log::CapturedLog log("trace");
  auto done = start();
  // Texts sent before the server has the connection's link would be dropped: the greeting first.
  ASSERT_TRUE(server.wait_until([&] { return server.texts(0).size() >= 4; }, 10s));
  std::string command = install_package(1, 15 << 20);
  std::string result;
  const std::uint64_t grew = testing::peak_memory_growth([&] {
    server.send_text(0, std::move(command));
    // A frame of 15 MiB takes a while to read and check in the sanitizer build on a loaded machine.
    ASSERT_TRUE(server.wait_until([&] { return server.report_count(0, "install_package_result") > 0; }, 90s));
    for (const auto& text : server.texts(0)) {
      if (testing::report_type(text) == "install_package_result") result = text;
    }
  });
  // The frame as read and its text: a few copies of the URL at most, never one per step.
  EXPECT_LT(grew, 40ull << 20) << (grew >> 20) << " MiB";
  EXPECT_THAT(result, ::testing::HasSubstr(R"("success":false)"));
  EXPECT_THAT(result, ::testing::HasSubstr(R"("url":"")"));
  EXPECT_THAT(result,
              ::testing::HasSubstr("the URL of a package is 15728640 bytes long, more than the 8192 bytes accepted"));
  server.close(0);
  ASSERT_EQ(done.wait_for(10s), std::future_status::ready);
  bool offered = false;
  for (const auto& line : log.lines()) {
    EXPECT_LE(line.size(), 1024u) << line.substr(0, 200);
    offered = offered || line.find("server offered a package deployment") != std::string::npos;
  }
  EXPECT_TRUE(offered);
}

}  // namespace
}  // namespace vimo
