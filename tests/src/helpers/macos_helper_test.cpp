#include "src/helpers/macos_helper.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <future>
#include <string>
#include <thread>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/local/connect_pair.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/write.hpp>
#include <gtest/gtest.h>

#include "src/base/async_sync.h"
#include "src/base/unique_fd.h"

#include "tests/support/eventually.h"
#include "tests/support/temp_dir.h"

namespace vimo::macos_helper {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

TEST(HelperRequests, EachKindHasItsAnswer) {
  std::unordered_set<std::string> sessions;
  std::string clipboard = "old";
  HelperServices services;
  services.permissions = [] { return PermissionState{true, false, false, 2}; };
  services.clipboard_set = [&](std::string_view t) -> Status {
    if (t == "fail") return error_from_message("pbcopy exited with exit status: 1");
    clipboard = t;
    return {};
  };
  services.clipboard_get = [&]() -> Result<std::optional<std::string>> {
    return std::optional<std::string>(clipboard);
  };

  auto answer = [&](HelperRequest r) {
    return serialize_helper_response(handle_helper_request(r, sessions, services));
  };
  EXPECT_EQ(answer(helper::SessionStart{"s1"}), R"({"type":"ack"})");
  EXPECT_EQ(sessions.count("s1"), 1u);
  EXPECT_EQ(answer(helper::SessionStop{"s1"}), R"({"type":"ack"})");
  EXPECT_TRUE(sessions.empty());
  EXPECT_EQ(answer(helper::ListDisplays{}), R"({"type":"displays","displays":[]})");
  EXPECT_EQ(answer(helper::SelectDisplay{3}), R"({"type":"ack"})");
  EXPECT_EQ(answer(helper::Input{}), R"({"type":"ack"})");
  EXPECT_EQ(answer(helper::ClipboardSet{SecretString("new")}), R"({"type":"ack"})");
  EXPECT_EQ(answer(helper::ClipboardGet{}), R"({"type":"clipboard","text":"new"})");
  EXPECT_EQ(answer(helper::ClipboardSet{SecretString("fail")}),
            R"({"type":"error","message":"pbcopy exited with exit status: 1"})");
  services.clipboard_get = []() -> Result<std::optional<std::string>> { return std::optional<std::string>(); };
  EXPECT_EQ(answer(helper::ClipboardGet{}), R"({"type":"clipboard","text":null})");
  services.clipboard_get = []() -> Result<std::optional<std::string>> {
    return error_from_message("running pbpaste: No such file or directory (os error 2)");
  };
  EXPECT_EQ(answer(helper::ClipboardGet{}),
            R"x({"type":"error","message":"running pbpaste: No such file or directory (os error 2)"})x");
  EXPECT_EQ(answer(helper::QueryPermissions{}),
            R"({"type":"permissions","state":{"screen_recording":true,"accessibility":false,)"
            R"("input_monitoring":false,"display_count":2}})");
  EXPECT_EQ(answer(helper::Shutdown{}), R"({"type":"ack"})");
}

TEST(CapabilityProbe, AnswersBecomeCapabilities) {
  auto granted = capabilities_from_permissions(PermissionState{true, true, true, 2});
  EXPECT_TRUE(granted.capture_available && granted.input_available && granted.clipboard_available);
  EXPECT_TRUE(granted.permissions_granted);
  EXPECT_EQ(granted.display_count, 2u);
  EXPECT_FALSE(granted.unavailable_reason);
  EXPECT_FALSE(granted.diagnostic_code);
  EXPECT_FALSE(granted.chunked_file_transfer);
  EXPECT_TRUE(granted.system_explorer && granted.remote_fs_delete);
  EXPECT_EQ(granted.supported_transports, (std::vector<std::string>{"webrtc", "webcodecs", "relay"}));

  auto neither = capabilities_from_permissions(PermissionState{false, false, false, 1});
  EXPECT_EQ(neither.diagnostic_code, "macos.screen_recording_permission_required");
  EXPECT_EQ(neither.unavailable_reason,
            "macOS Screen Recording permission is not granted to Vimo Agent in the logged-in user's session.");
  auto no_input = capabilities_from_permissions(PermissionState{true, false, false, 1});
  EXPECT_EQ(no_input.diagnostic_code, "macos.accessibility_permission_missing");
  EXPECT_TRUE(no_input.capture_available);
  EXPECT_FALSE(no_input.permissions_granted);
}

TEST(CapabilityProbe, DurationTexts) {
  EXPECT_EQ(duration_text(8s), "8s");
  EXPECT_EQ(duration_text(200ms), "200ms");
  EXPECT_EQ(duration_text(1500ms), "1.5s");
  EXPECT_EQ(duration_text(0ms), "0s");
}

TEST(HelperKill, ThePatternNamesOnlyThisAgentsHelper) {
  EXPECT_EQ(helper_command_pattern("/Applications/Vimo Agent.app/Contents/MacOS/vimo-agent"),
            "^/Applications/Vimo Agent\\.app/Contents/MacOS/vimo-agent macos-desktop-helper$");
  EXPECT_EQ(helper_command_pattern("/a+b/(x)"), "^/a\\+b/\\(x\\) macos-desktop-helper$");
}

// A helper server on a socket in a temporary directory, run on a runtime of its own.
struct ServerFixture {
  testing::TempDir dir;
  fs::path socket = dir / "helper.sock";
  std::unique_ptr<Runtime> runtime = std::move(*Runtime::create(Runtime::Options{2, 2}));
  std::future<Status> served;

  void start() {
    HelperServerOptions options;
    options.socket = socket;
    options.services.permissions = [] { return PermissionState{true, true, true, 1}; };
    Task<Status> task = serve_macos_helper(runtime->blocking_pool(), options);
    served = boost::asio::co_spawn(runtime->executor(), std::move(task), boost::asio::use_future);
    EXPECT_TRUE(testing::eventually([&] { return fs::is_socket(socket); })) << "the helper's socket never appeared";
  }
};

UniqueFd connect_to(const fs::path& path) {
  UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path.c_str());
  if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return UniqueFd();
  return fd;
}

void send_text(int fd, const std::string& text) {
  ASSERT_EQ(::write(fd, text.data(), text.size()), (ssize_t)text.size());
}

// Reads until `lines` line feeds have arrived or the peer closed.
std::string receive_lines(int fd, int lines) {
  std::string got;
  char buf[4096];
  while (std::count(got.begin(), got.end(), '\n') < lines) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) break;
    got.append(buf, static_cast<size_t>(n));
  }
  return got;
}

TEST(HelperServer, AnswersLineByLineAndStopsOnShutdown) {
  ServerFixture f;
  testing::write_file(f.socket, "stale");  // a file left behind does not stop the helper
  f.start();
  ASSERT_TRUE(fs::is_socket(f.socket));
  EXPECT_EQ(fs::status(f.socket).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);

  UniqueFd c = connect_to(f.socket);
  ASSERT_TRUE(c.valid());
  // A blank line gets nothing, also one of no-break and ideographic space; two requests before
  // reading get two answers in order; CRLF works.
  send_text(c.get(), "   \n\xc2\xa0\xe3\x80\x80\n{\"type\":\"list_displays\"}\r\n{\"type\":\"query_permissions\"}\n");
  EXPECT_EQ(receive_lines(c.get(), 2),
            "{\"type\":\"displays\",\"displays\":[]}\n"
            "{\"type\":\"permissions\",\"state\":{\"screen_recording\":true,\"accessibility\":true,"
            "\"input_monitoring\":true,\"display_count\":1}}\n");
  send_text(c.get(), "{\n");
  std::string invalid = receive_lines(c.get(), 1);
  EXPECT_EQ(invalid.rfind("{\"type\":\"error\",\"message\":\"invalid request: ", 0), 0u) << invalid;
  send_text(c.get(), "{\"type\":\"shutdown\"}\n");
  EXPECT_EQ(receive_lines(c.get(), 1), "{\"type\":\"ack\"}\n");
  ASSERT_EQ(f.served.wait_for(10s), std::future_status::ready);
  EXPECT_TRUE(f.served.get().ok());
  EXPECT_FALSE(fs::exists(f.socket));
}

TEST(HelperServer, ConnectionsAreServedOneAfterTheOther) {
  ServerFixture f;
  f.start();
  UniqueFd first = connect_to(f.socket);
  UniqueFd second = connect_to(f.socket);
  ASSERT_TRUE(first.valid() && second.valid());
  send_text(second.get(), "{\"type\":\"list_displays\"}\n");
  send_text(first.get(), "{\"type\":\"select_display\",\"display_id\":1}\n");
  EXPECT_EQ(receive_lines(first.get(), 1), "{\"type\":\"ack\"}\n");
  first.reset();  // only now is the second one served
  EXPECT_EQ(receive_lines(second.get(), 1), "{\"type\":\"displays\",\"displays\":[]}\n");
  // A client that closes without a word leaves the helper listening.
  second.reset();
  UniqueFd third = connect_to(f.socket);
  send_text(third.get(), "{\"type\":\"shutdown\"}\n");
  EXPECT_EQ(receive_lines(third.get(), 1), "{\"type\":\"ack\"}\n");
  EXPECT_TRUE(f.served.get().ok());
}

TEST(HelperServer, ALineThatIsNotUtf8EndsTheHelper) {
  ServerFixture f;
  f.start();
  UniqueFd c = connect_to(f.socket);
  send_text(c.get(), "{\"type\":\"\xff\"}\n");
  EXPECT_EQ(receive_lines(c.get(), 1), "");
  auto status = f.served.get();
  ASSERT_FALSE(status.ok());
  EXPECT_EQ(status.error().chain().front(), "reading helper request");
}

TEST(HelperServer, APeerOtherThanRootGetsNoByte) {
  ServerFixture f;
  f.start();
  ::chmod(f.dir.path().c_str(), 0755);
  ::chmod(f.socket.c_str(), 0666);  // so the other user can reach it at all
  pid_t pid = ::fork();
  if (pid == 0) {
    if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(2);
    UniqueFd c = connect_to(f.socket);
    if (!c.valid()) ::_exit(3);
    // The helper may already have closed the connection: a refused write is as good as silence.
    const char* q = "{\"type\":\"query_permissions\"}\n";
    (void)::send(c.get(), q, strlen(q), MSG_NOSIGNAL);
    char b;
    ::_exit(::read(c.get(), &b, 1) <= 0 ? 0 : 5);  // closed (or reset) without a byte
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  EXPECT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  // Root is still served.
  UniqueFd c = connect_to(f.socket);
  send_text(c.get(), "{\"type\":\"shutdown\"}\n");
  EXPECT_EQ(receive_lines(c.get(), 1), "{\"type\":\"ack\"}\n");
  EXPECT_TRUE(f.served.get().ok());
}

// A one-shot listener that answers whatever it is given.
struct FakeHelper {
  testing::TempDir dir;
  fs::path socket = dir / "fake.sock";
  UniqueFd listener;
  std::thread thread;

  explicit FakeHelper(std::string answer, bool close_without = false) {
    listener = UniqueFd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", socket.c_str());
    EXPECT_EQ(::bind(listener.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    EXPECT_EQ(::listen(listener.get(), 4), 0);
    thread = std::thread([this, answer, close_without] {
      UniqueFd c(::accept(listener.get(), nullptr, nullptr));
      receive_lines(c.get(), 1);
      if (!close_without) send_text(c.get(), answer);
    });
  }
  ~FakeHelper() { thread.join(); }
};

// Asio hands a coroutine's value back through a default-constructible slot.
Task<std::optional<Result<HelperResponse>>> round_trip_task(uid_t expected, fs::path socket) {
  auto connection = co_await connect_macos_helper(expected, socket);
  if (!connection.ok()) co_return Result<HelperResponse>(std::move(connection).error());
  const HelperRequest query = helper::QueryPermissions{};
  co_return co_await helper_request(*connection, query);
}

TEST(HelperClient, RoundTripsAndTheirFailures) {
  auto runtime = std::move(*Runtime::create(Runtime::Options{2, 2}));
  auto round_trip = [&](uid_t expected, fs::path socket) {
    return std::move(*runtime->block_on(round_trip_task(expected, std::move(socket))));
  };
  {
    FakeHelper fake(R"({"type":"permissions","state":{"screen_recording":false,"accessibility":true,)"
                    R"("input_monitoring":true,"display_count":0}})"
                    "\n");
    auto answer = round_trip(0, fake.socket);
    ASSERT_TRUE(answer.ok()) << answer.error().chain_text();
    EXPECT_EQ(*answer, HelperResponse(helper::Permissions{PermissionState{false, true, true, 0}}));
  }
  {
    FakeHelper fake("\r\n");
    auto answer = round_trip(0, fake.socket);
    ASSERT_FALSE(answer.ok());
    EXPECT_EQ(answer.error().chain().front(), "decoding helper response");
  }
  {
    FakeHelper fake("", true);
    auto answer = round_trip(0, fake.socket);
    ASSERT_FALSE(answer.ok());
    EXPECT_EQ(answer.error().chain_text(), "helper closed the connection without responding");
  }
  {
    // A listener that does not run as the expected user is never trusted.
    FakeHelper fake("{\"type\":\"ack\"}\n", true);
    auto answer = round_trip(501, fake.socket);
    ASSERT_FALSE(answer.ok());
    EXPECT_EQ(answer.error().chain().front(), "connecting to macOS desktop helper socket");
    UniqueFd unblock = connect_to(fake.socket);
    send_text(unblock.get(), "\n");
  }
  testing::TempDir empty;
  auto none = round_trip(0, empty / "none.sock");
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(none.error().chain().front(), "connecting to macOS desktop helper socket");
}

// The helper's side of one round: reads the request, waits `delay`, answers.
Task<void> answer_after(boost::asio::local::stream_protocol::socket& peer, std::chrono::microseconds delay) {
  LineReader reader(4096);
  auto request = co_await reader.read_line(peer);
  if (!request.ok() || !*request) co_return;
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, delay);
  co_await timer.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
  static const std::string kAnswer = R"({"type":"permissions","state":{"screen_recording":true,"accessibility":true,)"
                                     R"("input_monitoring":true,"display_count":1}})"
                                     "\n";
  co_await boost::asio::async_write(peer, boost::asio::buffer(kAnswer),
                                    boost::asio::as_tuple(boost::asio::use_awaitable));
}

// One round: the answer is due about when the wait ends; either the answer or the time-out text
// comes back, and the connection is closed and freed right after, as the probe does.
Task<int> race_round(std::chrono::microseconds delay) {
  auto ex = co_await boost::asio::this_coro::executor;
  HelperConnection connection{boost::asio::local::stream_protocol::socket(ex), LineReader(4096)};
  boost::asio::local::stream_protocol::socket peer(ex);
  boost::asio::local::connect_pair(connection.socket, peer);
  Task<void> helper = answer_after(peer, delay);
  TaskHandle answering = TaskHandle::spawn(ex, std::move(helper));
  auto answer = co_await query_permissions_within(connection, 1ms);
  boost::system::error_code ignored;
  connection.socket.close(ignored);
  answering.abort();
  co_await answering.wait();
  if (answer.ok()) co_return std::holds_alternative<helper::Permissions>(*answer) ? 1 : -1;
  co_return answer.error().chain_text() == "macOS desktop helper did not respond to QueryPermissions within 1ms" ? 0
                                                                                                                 : -1;
}

TEST(CapabilityProbe, TheTimeOutRacesTheAnswerSafely) {
  auto runtime = std::move(*Runtime::create(Runtime::Options{4, 2}));
  int answered = 0, timed_out = 0, wrong = 0;
  for (int round = 0; round < 3000; ++round) {
    const auto delay = std::chrono::microseconds(500 + (round * 37) % 1000);  // 0.5 to 1.5 ms
    const int got = runtime->block_on(race_round(delay));
    (got == 1 ? answered : got == 0 ? timed_out : wrong)++;
  }
  EXPECT_EQ(wrong, 0);
  EXPECT_EQ(answered + timed_out, 3000);
}

// The probe over fake tools: a console user, and a launcher that starts nothing.
struct ProbeFixture {
  testing::TempDir dir;
  ProbeOptions options;
  StartedHelperUser started;
  std::unique_ptr<Runtime> runtime = std::move(*Runtime::create(Runtime::Options{2, 2}));

  explicit ProbeFixture(const std::string& user = "ann", const std::string& uid = "501") {
    options.console = {dir / "stat", dir / "id"};
    testing::write_executable(options.console.stat, "#!/bin/sh\necho " + user + "\n");
    testing::write_executable(options.console.id, "#!/bin/sh\necho " + uid + "\n");
    options.tools.launchctl = dir / "launchctl";
    testing::write_executable(options.tools.launchctl, "#!/bin/sh\necho \"$@\" >>\"$0.log\"\n");
    options.tools.pkill = dir / "pkill";
    testing::write_executable(options.tools.pkill, "#!/bin/sh\necho \"$@\" >>\"$0.log\"\n");
    options.tools.agent = fs::path("/opt/vimo/vimo-agent");
    options.tools.socket = dir / "helper.sock";
    options.startup = 300ms;
    options.retry = 50ms;
    options.answer = 300ms;
  }
  RemoteDesktopCapabilities probe() {
    return runtime->block_on(probe_macos_helper_capabilities(runtime->blocking_pool(), started, options));
  }
};

TEST(CapabilityProbe, FailuresAreFoldedIntoTheRecord) {
  {
    ProbeFixture f("root", "0");
    auto caps = f.probe();
    EXPECT_EQ(caps.unavailable_reason,
              "macOS console-user desktop helper unavailable: no interactive console user signed in");
    EXPECT_EQ(caps.diagnostic_code, "macos.console_user_helper_unavailable");
    EXPECT_FALSE(caps.capture_available || caps.clipboard_available);
    EXPECT_TRUE(caps.system_explorer && caps.remote_fs_delete);
    EXPECT_EQ(caps.display_count, 0u);
  }
  {
    // Launched, never listening: the time-out over the connection failure.
    ProbeFixture f;
    const auto start = std::chrono::steady_clock::now();
    auto caps = f.probe();
    EXPECT_GE(std::chrono::steady_clock::now() - start, 300ms);
    ASSERT_TRUE(caps.unavailable_reason);
    EXPECT_EQ(caps.unavailable_reason->rfind("macOS console-user desktop helper unavailable: timed out waiting for "
                                             "macOS desktop helper to start: connecting to macOS desktop helper "
                                             "socket: ",
                                             0),
              0u)
        << *caps.unavailable_reason;
    EXPECT_EQ(testing::read_file(f.dir / "launchctl.log"),
              "asuser 501 /usr/bin/sudo -u ann /opt/vimo/vimo-agent macos-desktop-helper\n");
    EXPECT_FALSE(fs::exists(f.dir / "pkill.log"));
    EXPECT_EQ(f.started.get(), std::nullopt);
  }
  {
    // The record names another user: that user's helpers are killed before the launch.
    ProbeFixture f;
    f.started.set(platform::ConsoleUser{"bob", 502});
    f.probe();
    EXPECT_EQ(testing::read_file(f.dir / "pkill.log"), "-u 502 -f ^/opt/vimo/vimo-agent macos-desktop-helper$\n");
  }
  {
    ProbeFixture f;
    f.options.tools.launchctl = "/nonexistent/launchctl";
    auto caps = f.probe();
    EXPECT_EQ(caps.unavailable_reason->rfind(
                  "macOS console-user desktop helper unavailable: spawning macOS desktop helper for uid 501: ", 0),
              0u)
        << *caps.unavailable_reason;
  }
}

}  // namespace
}  // namespace vimo::macos_helper
