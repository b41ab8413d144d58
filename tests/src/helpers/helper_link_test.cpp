// The start of a remote helper and its link, with a Python script playing the helper (launched
// through a stand-in launcher that runs the program after the user arguments, as launchctl asuser
// and sudo would).
#include "src/helpers/helper_link.h"

#include <signal.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>

#include <boost/asio/ip/tcp.hpp>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "src/base/async_sync.h"
#include "src/helpers/helper_link_start.h"
#include "src/logging/logging.h"

#include "tests/support/block.h"
#include "tests/support/build_paths.h"
#include "tests/support/eventually.h"
#include "tests/support/fake_desktop_helpers.h"
#include "tests/support/fake_helper_launcher.h"
#include "tests/support/temp_dir.h"

namespace vimo {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

const fs::path kStandIn = fs::path(vimo::testing::fixtures_dir()) / "remote_helper_stand_in.py";

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

bool file_exists_soon(const fs::path& path) {
  return testing::eventually([&] { return fs::exists(path); });
}

// The file's text once it holds a whole line (the helper writes it after its start has returned).
std::string line_file_soon(const fs::path& path) {
  std::string text;
  (void)testing::eventually([&] {
    text = testing::read_file(path);
    return !text.empty() && text.back() == '\n';
  });
  return text;
}

std::string joined(const log::CapturedLog& log) {
  std::string out;
  for (const auto& line : log.lines()) out += line + "\n";
  return out;
}

Task<std::optional<AgentMessage>> next_report(AgentReceiver& rx, std::chrono::steady_clock::duration limit) {
  auto got = co_await receive_until(rx, std::chrono::steady_clock::now() + limit);
  if (auto* m = std::get_if<AgentMessage>(&got)) co_return std::move(*m);
  co_return std::nullopt;
}

// What one test's starts are made with: the launcher's settings and the sessions' own.
struct StartSettings {
  helpers::HelperLinkSettings link;
  RemoteDesktopSettings sessions;
};

class HelperLinkTest : public ::testing::Test {
 protected:
  void TearDown() override {
    if (held_) held_->abandon();
  }

  // The settings of starts of a helper that follows `plan` (a JSON object's members, without braces).
  StartSettings context(const std::string& plan_members) {
    testing::write_file(
        tmp_ / "plan.json",
        fmt::format(R"({{"args_file":"{}","first_line_file":"{}","received_file":"{}",{}}})", (tmp_ / "args").string(),
                    (tmp_ / "first_line").string(), (tmp_ / "received").string(), plan_members));
    testing::write_executable(tmp_ / "launcher",
                              fmt::format("#!/bin/sh\necho $$ > {}\nprintf '%s\\n' \"$@\" > {}\nshift 5\nexec \"$@\"\n",
                                          (tmp_ / "launcher_pid").string(), (tmp_ / "launcher_args").string()));
    testing::write_executable(tmp_ / "helper", fmt::format("#!/bin/sh\nexec python3 {} {} \"$@\"\n", kStandIn.string(),
                                                           (tmp_ / "plan.json").string()));
    StartSettings ctx;
    ctx.link.launch.launchctl = tmp_ / "launcher";
    ctx.link.launch.executable = tmp_ / "helper";
    ctx.link.launch.log_path = tmp_ / "helper.log";
    ctx.link.launch.console_user = [] { return platform::ConsoleUser{"tester", 501}; };
    // Room for the stand-in's interpreter to start on a loaded machine.
    ctx.link.connect = 30s;
    ctx.link.authenticate = 30s;
    ctx.sessions.close_kill_delay = 5s;
    return ctx;
  }

  // Sessions whose starts are made as `ctx` says. With `held`, a start's launch waits until the
  // test lets it go on (`held_->release`).
  void use(const StartSettings& ctx, bool held = false) {
    std::shared_ptr<HelperLauncher> launcher = helpers::loopback_helper_launcher(ctx.link);
    if (held) {
      if (held_) held_->abandon();
      held_ = std::make_shared<testing::FakeHelperLauncher>(launcher);
      held_->hold("s1");
      launcher = held_;
    }
    registries_ = std::make_shared<RemoteDesktopSessions>(launcher, desktop_, ctx.sessions);
  }

  RemoteDesktopScope scope() {
    RemoteDesktopScope s;
    s.device_id = "dev-1";
    s.sender = queue_.first;
    s.adhoc_mode = adhoc_;
    s.blocking = &rt_->blocking_pool();
    return s;
  }

  // Starts the session's helper, without waiting for the start's end.
  void begin_relay() {
    RemoteDesktopSessions::Request request = relay_request();
    testing::block(*rt_, registries_->start(scope(), std::move(request)));
  }

  // Waits for the start's end: the helper registered with what was parked for it, or the
  // failure reported.
  void wait_for_start() {
    EXPECT_TRUE(testing::eventually([&] { return !registries_->starting("s1"); }));
  }

  server::RemoteDesktopRelayRequest relay_request() {
    server::RemoteDesktopRelayRequest r;
    r.session_id = "s1";
    r.target_width = 1280;
    r.target_height = 720;
    r.target_fps = 15;
    r.operator_name = "Op";
    r.linux_capture_backend = LinuxCaptureBackend::DrmKms;
    return r;
  }

  void start_relay(const StartSettings& ctx) {
    use(ctx);
    begin_relay();
    wait_for_start();
  }

  std::optional<AgentMessage> report(std::chrono::steady_clock::duration limit = 30s) {
    return testing::block(*rt_, next_report(queue_.second, limit));
  }

  // The detail of the next report, which must be a close.
  std::string close_detail() {
    auto r = report();
    if (!r) return "(no report)";
    const auto* closed = std::get_if<agent::RemoteDesktopClosed>(&*r);
    if (closed == nullptr) return fmt::format("(a {})", agent_message_type(*r));
    EXPECT_EQ(closed->reason, RemoteDesktopCloseReason::AgentClosed);
    EXPECT_EQ(closed->device_id, "dev-1");
    EXPECT_EQ(closed->session_id, "s1");
    return closed->detail.value_or("");
  }

  bool registered() { return registries_->serves("s1"); }

  std::unique_ptr<Runtime> rt_ = std::move(*Runtime::create({2, 2}));
  testing::TempDir tmp_;
  std::shared_ptr<DesktopHelpers> desktop_ = std::make_shared<testing::FakeDesktopHelpers>();
  std::shared_ptr<testing::FakeHelperLauncher> held_;
  std::shared_ptr<RemoteDesktopSessions> registries_;
  std::shared_ptr<std::atomic<bool>> adhoc_ = std::make_shared<std::atomic<bool>>(false);
  std::pair<AgentSender, AgentReceiver> queue_ = make_agent_queue();
};

TEST_F(HelperLinkTest, TheTokenTravelsOnStandardInputAndTheFirstLineIsTheRequestWithoutItsOperator) {
  start_relay(context(R"("token":"plain","then":"hang")"));
  EXPECT_TRUE(registered());
  const auto launcher_args = lines_of(testing::read_file(tmp_ / "launcher_args"));
  EXPECT_EQ(launcher_args, (std::vector<std::string>{"asuser", "501", "/usr/bin/sudo", "-u", "tester",
                                                     (tmp_ / "helper").string(), "remote-helper", "--connect",
                                                     launcher_args.at(8), "--device-id", "dev-1", "--token", "-"}));
  EXPECT_TRUE(launcher_args.at(8).starts_with("127.0.0.1:"));
  const std::string first = line_file_soon(tmp_ / "first_line");
  EXPECT_EQ(first, R"({"type":"remote_desktop_relay_request","session_id":"s1","target_width":1280,)"
                   R"("target_height":720,"target_fps":15,"display_id":null,"target_quality":null,)"
                   R"("operator_name":null,"linux_capture_backend":"auto"})"
                   "\n");
  // Created for the helper's output, readable by nobody else.
  EXPECT_EQ(fs::status(tmp_ / "helper.log").permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
}

TEST_F(HelperLinkTest, TheTokenLineIsTrimmedButOtherwiseExact) {
  struct Case {
    const char* form;
    std::optional<std::string> refusal;  // none: accepted
  } cases[] = {
      {"spaces", std::nullopt},
      {"unicode", std::nullopt},
      {"cr", std::nullopt},
      {"upper", "helper sent an invalid auth token"},
      {"long", "helper sent an invalid auth token"},
      {"close", "helper closed before authenticating"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.form);
    auto ctx = context(fmt::format(R"("token":"{}","then":"close")", c.form));
    start_relay(ctx);
    if (c.refusal) {
      EXPECT_EQ(close_detail(), *c.refusal);
      EXPECT_FALSE(registered());
    } else {
      EXPECT_TRUE(registered());
      EXPECT_NE(close_detail().find("helper closed its connection"), std::string::npos);
    }
  }
}

// Any local user can read the port from the helper's command line and connect first: such a
// connection is closed, and the helper's own still gets through.
TEST_F(HelperLinkTest, ConnectionsBeforeTheHelpersOwnDoNotEndItsStart) {
  std::string many = "[";
  for (int i = 0; i < 40; ++i) many += i == 0 ? "\"silent\"" : ",\"silent\"";
  many += "]";
  const std::string intruders[] = {R"(["silent"])",
                                   R"(["garbage"])",
                                   R"(["wrong"])",
                                   R"(["close"])",
                                   R"(["silent","garbage","wrong","close","silent"])",
                                   many};
  for (const std::string& list : intruders) {
    SCOPED_TRACE(list);
    fs::remove(tmp_ / "first_line");
    start_relay(context(fmt::format(R"("token":"plain","intruders":{},"then":"hang")", list)));
    EXPECT_TRUE(registered());
    EXPECT_TRUE(line_file_soon(tmp_ / "first_line").starts_with(R"({"type":"remote_desktop_relay_request",)"));
  }
}

TEST_F(HelperLinkTest, AHelperThatStaysSilentOrNeverConnectsIsKilledAndReported) {
  struct Case {
    const char* form;
    std::chrono::milliseconds connect;
    std::chrono::milliseconds authenticate;
    std::string detail;
  } cases[] = {
      {"silent", 30s, 300ms, "helper did not authenticate in time"},
      {"none", 300ms, 5s, "helper did not connect back within 300ms"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.form);
    fs::remove(tmp_ / "launcher_pid");
    auto ctx = context(fmt::format(R"("token":"{}")", c.form));
    ctx.link.connect = c.connect;
    ctx.link.authenticate = c.authenticate;
    log::CapturedLog log("vimo_agent::run=error");
    start_relay(ctx);
    EXPECT_EQ(close_detail(), c.detail);
    EXPECT_NE(joined(log).find("console-session relay helper failed to start error="), std::string::npos);
    // The helper (the launcher's program, exec'd in its place) is gone with its group.
    ASSERT_TRUE(fs::exists(tmp_ / "launcher_pid"));
    // The kill is sent at once; the leader is reaped off the caller's thread, so its end is waited for.
    const pid_t launcher = std::stoi(testing::read_file(tmp_ / "launcher_pid"));
    EXPECT_TRUE(testing::eventually([&] { return ::kill(launcher, 0) == -1; })) << "pid " << launcher;
    EXPECT_FALSE(registered());
    // Nothing of the failed start is left behind for the session.
    EXPECT_FALSE(registries_->starting("s1"));
  }
}

TEST_F(HelperLinkTest, OnlyTheHelpersOwnSessionReportsReachTheServer) {
  const std::string own = R"({"type":"remote_desktop_diagnostic","device_id":"dev-1","session_id":"s1",)"
                          R"("code":"stream_started","severity":"info","message":"m",)"
                          R"("envelope":{"sent_at":"2026-01-01T00:00:00Z"}})";
  auto diag = [](const std::string& device, const std::string& code) {
    return fmt::format(
        R"({{"type":"remote_desktop_diagnostic","device_id":"{}","session_id":"s1",)"
        R"("code":"{}","severity":"info","message":"m","envelope":{{"sent_at":"2026-01-01T00:00:00Z"}}}})",
        device, code);
  };
  agent::Hello hello_report;
  hello_report.device_id = "dev-1";
  const std::string hello = agent_message_to_string(AgentMessage(std::move(hello_report)));
  std::string plan_send = "[";
  for (const auto& line :
       {std::string("\r\n"), std::string("  \n"), std::string("not json\n"), hello + "\n", diag("dev-2", "x") + "\n",
        diag("dev-1", "desktop_probe") + "\n", diag("dev-1", "input_failed") + "\n", own + "\r\n", own}) {
    std::string hex;
    for (unsigned char ch : line) hex += fmt::format("{:02x}", ch);
    plan_send += fmt::format(R"({}{{"hex":"{}"}})", plan_send.size() > 1 ? "," : "", hex);
  }
  plan_send += "]";
  log::CapturedLog log("vimo_agent::remote_helper=warn");
  start_relay(context(fmt::format(R"("token":"plain","send":{},"then":"close")", plan_send)));
  for (int i = 0; i < 2; ++i) {
    auto r = report();
    ASSERT_TRUE(r.has_value());
    const auto* d = std::get_if<agent::RemoteDesktopDiagnostic>(&*r);
    ASSERT_NE(d, nullptr) << agent_message_type(*r);
    EXPECT_EQ(d->code, "stream_started");
  }
  EXPECT_EQ(close_detail(),
            "helper process exited without sending a close message (helper closed its connection (process likely "
            "exited or crashed))");
  EXPECT_FALSE(report(300ms).has_value());
  EXPECT_NE(joined(log).find("helper sent an unparseable line"), std::string::npos);
  EXPECT_NE(joined(log).find("type=hello"), std::string::npos);
  EXPECT_NE(joined(log).find("type=remote_desktop_diagnostic"), std::string::npos);
}

// The plan's "send" member: each line's bytes as they are.
std::string send_plan(std::initializer_list<std::string> lines) {
  std::string plan = "[";
  for (const auto& line : lines) {
    std::string hex;
    for (unsigned char ch : line) hex += fmt::format("{:02x}", ch);
    plan += fmt::format(R"({}{{"hex":"{}"}})", plan.size() > 1 ? "," : "", hex);
  }
  return plan + "]";
}

// A helper runs as the console user: nothing it sends may put a line of its own into the
// service's log, whichever field of the log's line the text reaches.
TEST_F(HelperLinkTest, AHelpersTextsCannotForgeLinesInTheServiceLog) {
  const std::string forged = "2026-12-18T05:00:00.000000Z ERROR forged";
  log::CapturedLog log("vimo_agent::remote_helper=warn");
  start_relay(context(
      fmt::format(R"("token":"plain","send":{},"then":"close")",
                  send_plan({R"({"type":"x\n)" + forged +
                                 R"("})"
                                 "\n",
                             R"({"type":"x\r)" + forged +
                                 R"(\u001b[2K"})"
                                 "\n",
                             R"({"type":"remote_desktop_diagnostic","device_id":"dev-1","session_id":"s1\n)" + forged +
                                 R"(","code":"c","severity":"info","message":"m"})"
                                 "\n"}))));
  EXPECT_NE(close_detail().find("helper closed its connection"), std::string::npos);
  const std::string text = joined(log);
  // Every event is one line; the peer's bytes are there, escaped.
  EXPECT_EQ(log.lines().size(), static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n')));
  for (const auto& line : lines_of(text)) {
    EXPECT_FALSE(line.starts_with(forged)) << line;
    EXPECT_EQ(line.find_first_of("\r\x1b"), std::string::npos) << line;
  }
  EXPECT_NE(text.find("unknown variant `x\\n" + forged + "`"), std::string::npos) << text;
  EXPECT_NE(text.find("unknown variant `x\\r" + forged + "\\u{1b}[2K`"), std::string::npos) << text;
  EXPECT_NE(text.find("dropping helper report that is not its own session's"), std::string::npos) << text;
}

// A helper that sends large reports faster than the server takes them (here: not at all until
// the test drains the queue) has only its budget's worth waiting in the session's queue; the
// rest waits in the helper until there is room, and all of it arrives, in order.
TEST_F(HelperLinkTest, AFloodOfLargeReportsWaitsWithinTheLinksBudgetAndNoneIsLost) {
  constexpr std::size_t kPad = std::size_t{1} << 20;
  constexpr int kCount = 24;
  auto ctx =
      context(fmt::format(R"("token":"plain","numbered":{{"template":{},"count":{},"pad":{}}},"then":"hang")",
                          R"("{\"type\":\"remote_desktop_diagnostic\",\"device_id\":\"dev-1\",\"session_id\":\"s1\",)"
                          R"(\"code\":\"n{n}\",\"severity\":\"info\",\"message\":\"{pad}\"}")",
                          kCount, kPad));
  // Three such reports fit, a fourth does not.
  ctx.sessions.report_budget_bytes = 4 * kPad;
  start_relay(ctx);
  ASSERT_TRUE(registered());
  AgentReceiver& queue = queue_.second;
  ASSERT_TRUE(testing::eventually([&] { return queue.size() >= 3; }));
  // The reader has stopped at the budget: no more arrive while none is taken.
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(queue.size(), 3u);

  for (int n = 0; n < kCount; ++n) {
    SCOPED_TRACE(n);
    auto r = report();
    ASSERT_TRUE(r.has_value());
    EXPECT_LE(queue.size(), 3u);
    const auto* d = std::get_if<agent::RemoteDesktopDiagnostic>(&*r);
    ASSERT_NE(d, nullptr) << agent_message_type(*r);
    EXPECT_EQ(d->code, fmt::format("n{:02}", n));
    EXPECT_EQ(d->message.size(), kPad);
    // What the session's writer does with each message it takes.
    testing::block(*rt_, registries_->on_sent(*r));
  }
  EXPECT_FALSE(report(300ms).has_value());
}

// Lines framed in white space other than ASCII (no-break, ideographic, line separator) are read
// as the report they hold, and a line of such space alone is blank.
TEST_F(HelperLinkTest, ReportsFramedInUnicodeWhiteSpaceAreRead) {
  const std::string own = R"({"type":"remote_desktop_diagnostic","device_id":"dev-1","session_id":"s1",)"
                          R"("code":"stream_started","severity":"info","message":"m",)"
                          R"("envelope":{"sent_at":"2026-01-01T00:00:00Z"}})";
  std::string plan_send = "[";
  for (const auto& line : {std::string("\u3000\u00a0\n"), "\u00a0\u2003" + own + "\u2028\u3000\n"}) {
    std::string hex;
    for (unsigned char ch : line) hex += fmt::format("{:02x}", ch);
    plan_send += fmt::format(R"({}{{"hex":"{}"}})", plan_send.size() > 1 ? "," : "", hex);
  }
  plan_send += "]";
  log::CapturedLog log("vimo_agent::remote_helper=warn");
  start_relay(context(fmt::format(R"("token":"plain","send":{},"then":"close")", plan_send)));
  auto r = report();
  ASSERT_TRUE(r.has_value());
  const auto* d = std::get_if<agent::RemoteDesktopDiagnostic>(&*r);
  ASSERT_NE(d, nullptr) << agent_message_type(*r);
  EXPECT_EQ(d->code, "stream_started");
  EXPECT_NE(close_detail().find("helper closed its connection"), std::string::npos);
  EXPECT_EQ(joined(log).find("unparseable"), std::string::npos) << joined(log);
}

TEST_F(HelperLinkTest, AHelperThatDiesOrSendsInvalidTextIsReportedClosedOnce) {
  struct Case {
    const char* plan;
    const char* reason;
  } cases[] = {
      {R"("token":"plain","then":"kill")", "helper closed its connection (process likely exited or crashed)"},
      {R"("token":"plain","send":[{"hex":"7b22ff227d0a"}],"then":"hang")",
       "lost connection to helper (socket read error)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.plan);
    start_relay(context(c.plan));
    EXPECT_EQ(close_detail(), fmt::format("helper process exited without sending a close message ({})", c.reason));
    EXPECT_FALSE(report(200ms).has_value());
  }
}

TEST_F(HelperLinkTest, AHelperThatClosedTheSessionItselfGetsNoSecondClose) {
  const std::string closed = R"({"type":"remote_desktop_closed","device_id":"dev-1","session_id":"s1",)"
                             R"("reason":"operator_closed","envelope":{"sent_at":"2026-01-01T00:00:00Z"}})";
  std::string hex;
  for (unsigned char ch : closed) hex += fmt::format("{:02x}", ch);
  *adhoc_ = true;
  log::CapturedLog log("vimo_agent::remote_helper=info");
  start_relay(context(fmt::format(R"("token":"plain","send":[{{"hex":"{}"}}],"then":"close")", hex)));
  auto r = report();
  ASSERT_TRUE(r.has_value());
  const auto* c = std::get_if<agent::RemoteDesktopClosed>(&*r);
  ASSERT_NE(c, nullptr);
  EXPECT_EQ(c->reason, RemoteDesktopCloseReason::OperatorClosed);
  EXPECT_FALSE(report(300ms).has_value());
  EXPECT_NE(joined(log).find("ad-hoc helper session ended; agent stays installed until the end user ends the support "
                             "session from the banner reason=\"relay helper ended\""),
            std::string::npos);
}

TEST_F(HelperLinkTest, ACloseParkedDuringTheStartReachesTheHelperOnceAndItsGroupGoesLater) {
  desktop_ = default_desktop_helpers();
  auto ctx = context(R"("token":"plain","then":"hang")");
  ctx.sessions.close_kill_delay = 500ms;
  use(ctx, /*held=*/true);
  begin_relay();
  server::RemoteDesktopIce candidate{
      .session_id = "s1", .candidate = "cand", .sdp_mid = std::nullopt, .sdp_m_line_index = std::nullopt};
  testing::block(*rt_, registries_->ice(std::move(candidate)));
  server::RemoteDesktopClose close{.session_id = "s1", .reason = RemoteDesktopCloseReason::OperatorClosed};
  testing::block(*rt_, registries_->close(scope(), std::move(close)));
  held_->release("s1");
  wait_for_start();
  EXPECT_FALSE(registered());
  const pid_t pid = std::stoi(testing::read_file(tmp_ / "launcher_pid"));
  EXPECT_EQ(::kill(pid, 0), 0);
  ASSERT_TRUE(file_exists_soon(tmp_ / "received"));
  EXPECT_TRUE(testing::eventually([&] { return ::kill(pid, 0) == -1; }));
  EXPECT_EQ(testing::read_file(tmp_ / "received"),
            R"({"type":"remote_desktop_close","session_id":"s1","reason":"operator_closed","force_uninstall":false})"
            "\n");
}

TEST_F(HelperLinkTest, ParkedCandidatesAreReplayedInOrderAfterRegistration) {
  use(context(R"("token":"plain","then":"hang")"), /*held=*/true);
  begin_relay();
  for (int i = 0; i < 40; ++i) {
    server::RemoteDesktopIce candidate{
        .session_id = "s1", .candidate = fmt::format("c{}", i), .sdp_mid = "0", .sdp_m_line_index = 0};
    testing::block(*rt_, registries_->ice(std::move(candidate)));
  }
  held_->release("s1");
  wait_for_start();
  EXPECT_TRUE(registered());
  std::vector<std::string> got;
  (void)testing::eventually([&] {
    got = lines_of(testing::read_file(tmp_ / "received"));
    return got.size() >= 40;
  });
  ASSERT_EQ(got.size(), 40u);
  for (int i = 0; i < 40; ++i) {
    EXPECT_EQ(got[i], fmt::format(R"({{"type":"remote_desktop_ice","session_id":"s1","candidate":"c{}",)"
                                  R"("sdp_mid":"0","sdp_m_line_index":0}})",
                                  i));
  }
}

TEST_F(HelperLinkTest, ANewerHelperOfTheSameSessionReplacesTheOldOneWithoutAClose) {
  desktop_ = default_desktop_helpers();
  use(context(R"("token":"plain","then":"hang")"));
  begin_relay();
  wait_for_start();
  ASSERT_TRUE(registered());
  const pid_t first = std::stoi(testing::read_file(tmp_ / "launcher_pid"));
  begin_relay();
  wait_for_start();
  EXPECT_TRUE(registered());
  // The old helper goes at once; its link's end is not the session's.
  EXPECT_EQ(::kill(first, 0), -1);
  EXPECT_FALSE(report(500ms).has_value());
}

// The line source on its own: line ends, the last line, and the size limit.
TEST(LineSourceTest, LinesEndsAndLimits) {
  auto rt = std::move(*Runtime::create({1, 1}));
  int fds[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
  const std::string input = "one\r\ntwo\n" + std::string(20, 'x') + "\nlast";
  ASSERT_EQ(::write(fds[1], input.data(), input.size()), static_cast<ssize_t>(input.size()));
  ::close(fds[1]);
  boost::asio::ip::tcp::socket socket(rt->io());
  // A stream socket of another family reads the same way.
  socket.assign(boost::asio::ip::tcp::v4(), fds[0]);
  helpers::LineSource source(std::move(socket));
  auto read = [&](std::size_t limit) { return testing::block(*rt, source.next_line(limit)); };
  EXPECT_EQ(std::get<std::string>(read(10)), "one");
  EXPECT_EQ(std::get<std::string>(read(10)), "two");
  EXPECT_TRUE(std::holds_alternative<helpers::LineTooLong>(read(10)));
}

}  // namespace
}  // namespace vimo
