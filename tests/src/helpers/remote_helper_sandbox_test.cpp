// The remote helper end to end on the simulated Mac: the service's start task launches the real
// `vimo-agent remote-helper` through launchctl's asuser and the real sudo as the user at the
// console, and the test plays the server: it reads the reports the session's sender gets and
// writes commands on the helper's link as the dispatcher does.
#include <pwd.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "src/base/async_sync.h"
#include "src/base/base64.h"
#include "src/helpers/helper_link.h"
#include "src/helpers/helper_link_start.h"
#include "src/logging/logging.h"
#include "src/platform/macos/input.h"
#include "src/remote_desktop/codec.h"
#include "src/remote_desktop/relay_image.h"
#include "src/remote_desktop/remote_desktop_sessions.h"

#include "tests/support/admin_test_util.h"
#include "tests/support/block.h"
#include "tests/support/build_paths.h"
#include "tests/support/eventually.h"
#include "tests/support/fake_desktop_helpers.h"
#include "tests/support/fake_helper_launcher.h"
#include "tests/support/process.h"
#include "tests/support/sandbox_user.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_deadline.h"

namespace vimo {
namespace {

// Each test starts the helper program (a sanitizer build) as another user and waits for its streams.
VIMO_TEST_SUITE_DEADLINE(RemoteHelperSandboxTest, 240);

namespace fs = std::filesystem;
using namespace std::chrono_literals;

const fs::path kStandin = "/var/lib/vimo-standin";
const fs::path kHelperLog = "/tmp/vimo-helper.log";
constexpr const char* kUser = "vimoremote";
constexpr const char* kSession = "s1";

// Display 1 is the main one; 2 and 3 sit beside it. A few frames a second are all these tests
// read: a sanitizer build's helper painting and copying 20 frames a second was slowed so much on a
// loaded two-core machine that its input and clipboard work waited tens of seconds.
constexpr const char* kDisplays = R"({"displays": [
  {"id": 1, "bounds": [0, 0, 1280, 720], "capture_size": [1280, 720], "fps": 4},
  {"id": 2, "bounds": [1280, 0, 1024, 768], "capture_size": [1024, 768], "fps": 4},
  {"id": 3, "bounds": [-800, 0, 800, 600], "capture_size": [800, 600], "fps": 4}], "main": 1})";
constexpr platform::DisplayRect kDisplay2{1280, 0, 1024, 768};

// The live (not yet reaped or zombie) processes of a process group, as "pid comm" texts.
std::vector<std::string> live_group_members(int group) {
  std::vector<std::string> out;
  for (const auto& entry : fs::directory_iterator("/proc")) {
    const std::string name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream in(entry.path() / "stat");
    std::string stat;
    if (!std::getline(in, stat)) continue;
    const auto close = stat.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(stat.substr(close + 2));
    std::string state;
    int ppid = 0;
    int pgrp = 0;
    rest >> state >> ppid >> pgrp;
    if (pgrp == group && state != "Z")
      out.push_back(name + " " + stat.substr(stat.find('(') + 1, close - stat.find('(') - 1));
  }
  return out;
}

// The pids of the user's processes that run the agent's remote helper.
std::vector<int> helper_pids(uid_t uid) {
  std::vector<int> pids;
  for (const auto& line : testing::lines_of(
           testing::run_process({"/usr/bin/pgrep", "-u", std::to_string(uid), "-f", "vimo-agent remote-helper"}).out)) {
    pids.push_back(std::stoi(line));
  }
  return pids;
}

std::vector<std::string> lines_with(const std::string& text, std::string_view part) {
  std::vector<std::string> out;
  for (auto& line : testing::lines_of(text)) {
    if (line.find(part) != std::string::npos) out.push_back(std::move(line));
  }
  return out;
}

// The time stamp a log line starts with ("2026-01-02T03:04:05.678901Z"), as a file time.
fs::file_time_type log_line_time(const std::string& line) {
  std::tm tm{};
  long micros = 0;
  std::sscanf(line.c_str(), "%d-%d-%dT%d:%d:%d.%ldZ", &tm.tm_year, &tm.tm_mon, &tm.tm_mday, &tm.tm_hour, &tm.tm_min,
              &tm.tm_sec, &micros);
  tm.tm_year -= 1900;
  tm.tm_mon -= 1;
  const auto at = std::chrono::system_clock::from_time_t(::timegm(&tm)) + std::chrono::microseconds(micros);
  return fs::file_time_type::clock::from_sys(at);
}

class RemoteHelperSandboxTest : public ::testing::Test {
 protected:
  void SetUp() override {
    uid_ = testing::sandbox_user(kUser);
    ASSERT_NE(uid_, 0u);
    const passwd* pw = ::getpwnam(kUser);
    ASSERT_NE(pw, nullptr);
    gid_ = pw->pw_gid;
    home_ = pw->pw_dir;
    fs::create_directories(home_);
    ASSERT_EQ(::chown(home_.c_str(), uid_, gid_), 0);
    fs::permissions(home_, fs::perms::owner_all);

    testing::write_file(kStandin / "console_user", std::string(kUser) + "\n");
    testing::write_file(kStandin / "displays.json", kDisplays);
    testing::write_file(kStandin / "tcc.json", R"({"screen_recording": true, "accessibility": true})");
    // The helper posts its events here as the console user.
    testing::write_file(kStandin / "events.jsonl", "");
    ASSERT_EQ(::chown((kStandin / "events.jsonl").c_str(), uid_, gid_), 0);
    fs::remove(kStandin / "clipboard");
    fs::remove(kStandin / "pbpaste_exit");
    fs::remove(kStandin / "launchd" / ".asuser-hold");
    fs::remove(kHelperLog);

    fs::permissions(tmp_.path(), fs::perms::all);
    // The real agent; the wrapper around it notes how it ended.
    write_wrapper(tmp_ / "helper", "\"$@\"");
  }

  void TearDown() override {
    // Whatever is still running of the helpers goes with their handles.
    registries_.reset();
    testing::eventually([&] { return helper_pids(uid_).empty() && launchers_running().empty(); });
    for (const char* name :
         {"console_user", "displays.json", "tcc.json", "events.jsonl", "clipboard", "pbpaste_exit"}) {
      fs::remove(kStandin / name);
    }
    fs::remove(kStandin / "launchd" / ".asuser-hold");
  }

  // A program for the launch that runs the agent with `arguments` (shell words) and writes its
  // exit status to `exit_status`.
  void write_wrapper(const fs::path& path, const std::string& arguments) {
    testing::write_executable(path, fmt::format("#!/bin/sh\n{} {}\necho $? >{}\n", vimo::testing::agent_binary(),
                                                arguments, (tmp_ / "exit_status").string()));
    fs::permissions(path, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                              fs::perms::others_read | fs::perms::others_exec);
  }

  helpers::HelperLinkSettings context(const fs::path& program) {
    helpers::HelperLinkSettings settings;
    settings.launch.executable = program;
    // The sanitizer build of the helper, started through launchctl, sudo and the wrapper, needs more
    // than the product's 15 s to connect back on two loaded cores.
    settings.connect = 60s;
    settings.authenticate = 60s;
    return settings;
  }

  // Starts the session's helper and waits for the start's end.
  template <typename Request>
  void start(Request request, std::optional<helpers::HelperLinkSettings> settings = std::nullopt) {
    if (!settings) settings = context(tmp_ / "helper");
    launcher_ = std::make_shared<testing::FakeHelperLauncher>(helpers::loopback_helper_launcher(*settings));
    // Commands wait for the slow helper's room as long as a start may take.
    registries_ = std::make_shared<RemoteDesktopSessions>(launcher_, std::make_shared<testing::FakeDesktopHelpers>(),
                                                          RemoteDesktopSettings{.send_limit = 60s});
    RemoteDesktopScope scope;
    scope.device_id = "dev-1";
    scope.sender = reports_.sender();
    scope.blocking = &rt_->blocking_pool();
    RemoteDesktopSessions::Request first = std::move(request);
    testing::block(*rt_, registries_->start(std::move(scope), std::move(first)));
    EXPECT_TRUE(testing::eventually([&] { return !registries_->starting(kSession); }, 150s));
  }

  void start_relay() {
    server::RemoteDesktopRelayRequest request;
    request.session_id = kSession;
    request.target_width = 640;
    request.target_height = 480;
    request.target_fps = 10;
    request.display_id = 1;
    request.target_quality = 60;
    start(std::move(request));
  }

  // Whether the session's helper is registered.
  bool link() { return registries_ && registries_->serves(kSession); }

  void send(ServerMessage message) {
    ASSERT_TRUE(link()) << "no helper link registered";
    std::string session = kSession;
    EXPECT_EQ(testing::block(*rt_, registries_->forward(std::move(session), std::move(message), Overflow::Wait)),
              Forwarded::Queued)
        << "the helper's link is closed";
  }

  std::optional<int> exit_status() {
    const fs::path path = tmp_ / "exit_status";
    if (!fs::exists(path)) return std::nullopt;
    const std::string text = testing::read_file(path);
    if (text.empty()) return std::nullopt;
    return std::stoi(text);
  }

  template <typename T>
  std::vector<T> reports_of() {
    reports_.drain();
    return reports_.of<T>();
  }

  // The helper (a sanitizer build, capturing and encoding beside the commands) answers slowly on two
  // loaded cores: 20-35 s for what takes a second on a calm machine.
  template <typename T>
  bool wait_for_report(std::size_t count = 1, std::chrono::milliseconds limit = 60s) {
    return reports_.wait_until([&](const std::vector<AgentMessage>&) { return reports_.of<T>().size() >= count; },
                               limit);
  }

  static std::string launchers_running() {
    return testing::run_process({"/usr/bin/pgrep", "-f", "launchctl asuser"}).out;
  }

  std::string helper_log() { return fs::exists(kHelperLog) ? testing::read_file(kHelperLog) : std::string(); }

  uid_t uid_ = 0;
  gid_t gid_ = 0;
  fs::path home_;
  log::CapturedLog log_{"debug"};
  std::unique_ptr<Runtime> rt_ = std::move(*Runtime::create({2, 4}));
  testing::TempDir tmp_;
  std::shared_ptr<testing::FakeHelperLauncher> launcher_;
  std::shared_ptr<RemoteDesktopSessions> registries_;
  testing::ReportCollector reports_;
};

TEST_F(RemoteHelperSandboxTest, ARelaySessionRunsAsTheConsoleUserAndItsCloseEndsTheHelper) {
  start_relay();
  ASSERT_TRUE(link()) << "the start did not register the link: " << testing::read_file(kHelperLog);
  const int group = launcher_->process_group(kSession);

  // Frames come, each a JPEG of the size the capture and the target give.
  ASSERT_TRUE(wait_for_report<agent::RemoteDesktopFrame>(3)) << helper_log();
  const ImageSize want = relay_scaled_size(1280, 720, 640, 480);
  for (const auto& frame : reports_of<agent::RemoteDesktopFrame>()) {
    EXPECT_EQ(frame.session_id, kSession);
    EXPECT_EQ(frame.device_id, "dev-1");
    EXPECT_EQ(frame.width, want.width);
    EXPECT_EQ(frame.height, want.height);
  }
  {
    const auto frame = reports_of<agent::RemoteDesktopFrame>().back();
    auto jpeg = base64_decode(frame.data_base64);
    ASSERT_TRUE(jpeg.ok());
    testing::write_file(tmp_ / "frame.jpg", *jpeg);
    const auto decoded = testing::run_process(
        {"/usr/bin/djpeg", "-pnm", "-outfile", (tmp_ / "frame.ppm").string(), (tmp_ / "frame.jpg").string()});
    ASSERT_EQ(decoded.status, 0) << decoded.err;
    std::istringstream ppm(testing::read_file(tmp_ / "frame.ppm"));
    std::string magic;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    ppm >> magic >> width >> height;
    EXPECT_EQ(magic, "P6");
    EXPECT_EQ(width, want.width);
    EXPECT_EQ(height, want.height);
  }

  // The helper runs as the console user; its token shows neither in the process table nor in
  // the helpers' log.
  const auto pids = helper_pids(uid_);
  ASSERT_EQ(pids.size(), 1u);
  const std::string status = testing::read_file(fs::path("/proc") / std::to_string(pids[0]) / "status");
  EXPECT_NE(status.find(fmt::format("Uid:\t{}\t{}\t{}\t{}", uid_, uid_, uid_, uid_)), std::string::npos) << status;
  const std::string table = testing::run_process({"/usr/bin/sudo", "-u", kUser, "ps", "-eo", "args"}).out;
  EXPECT_NE(table.find("remote-helper"), std::string::npos) << table;
  const std::regex token("[0-9a-f]{64}");
  EXPECT_FALSE(std::regex_search(table, token)) << table;

  // The operator's close: one report with its reason and no detail, then the helper ends well and
  // nothing of its process group is left.
  send(server::RemoteDesktopClose{.session_id = kSession, .reason = RemoteDesktopCloseReason::OperatorClosed});
  ASSERT_TRUE(testing::eventually([&] { return exit_status().has_value(); })) << helper_log();
  EXPECT_EQ(exit_status(), 0) << helper_log();
  EXPECT_TRUE(testing::eventually([&] { return live_group_members(group).empty(); }))
      << fmt::format("{}", fmt::join(live_group_members(group), ", "));
  // The link's reader has seen the end by now; anything it would add is queued.
  std::this_thread::sleep_for(200ms);
  const auto closed = reports_of<agent::RemoteDesktopClosed>();
  ASSERT_EQ(closed.size(), 1u);
  EXPECT_EQ(closed[0].session_id, kSession);
  EXPECT_EQ(closed[0].reason, RemoteDesktopCloseReason::OperatorClosed);
  EXPECT_EQ(closed[0].detail, std::nullopt);

  const std::string written = helper_log();
  EXPECT_NE(written.find("remote-helper process exiting cleanly"), std::string::npos) << written;
  EXPECT_FALSE(std::regex_search(written, token)) << written;
  // Its standard output is the log file already: each line is there once.
  EXPECT_EQ(lines_with(written, "remote-helper process starting").size(), 1u) << written;
}

TEST_F(RemoteHelperSandboxTest, WebCodecsChunksDecodeAndAKilledHelperIsReportedClosedOnce) {
  server::RemoteDesktopWebCodecsRequest request;
  request.session_id = kSession;
  request.target_width = 640;
  request.target_height = 360;
  request.target_fps = 10;
  request.codec = NegotiatedCodec{VideoCodec::H264Software, 640, 360, 10};
  request.display_id = 1;
  start(std::move(request));
  ASSERT_TRUE(link()) << helper_log();

  // The helper captures and encodes in the sanitizer build: on two loaded cores its first chunks
  // take a while.
  ASSERT_TRUE(wait_for_report<agent::RemoteDesktopVideoChunk>(5, 60s)) << helper_log();
  const EncodeSize want = encode_size(1280, 720, 640, 360);
  std::string stream;
  for (const auto& chunk : reports_of<agent::RemoteDesktopVideoChunk>()) {
    EXPECT_EQ(chunk.width, want.width);
    EXPECT_EQ(chunk.height, want.height);
    auto bytes = base64_decode(chunk.data_base64);
    ASSERT_TRUE(bytes.ok());
    stream += *bytes;
  }
  EXPECT_TRUE(reports_of<agent::RemoteDesktopVideoChunk>().front().is_keyframe);
  testing::write_file(tmp_ / "chunks.h264", stream);
  const auto decoded = testing::run_process(
      {"/usr/bin/ffmpeg", "-v", "error", "-f", "h264", "-i", (tmp_ / "chunks.h264").string(), "-f", "framemd5", "-"});
  ASSERT_EQ(decoded.status, 0) << decoded.err;
  EXPECT_EQ(decoded.err, "");
  std::size_t frames = 0;
  for (const auto& line : testing::lines_of(decoded.out)) {
    if (!line.starts_with("#")) ++frames;
  }
  EXPECT_GE(frames, 5u) << decoded.out;
  const auto probed = testing::run_process({"/usr/bin/ffprobe", "-v", "error", "-f", "h264", "-show_entries",
                                            "stream=width,height", "-of", "csv=p=0", (tmp_ / "chunks.h264").string()});
  EXPECT_EQ(probed.out, fmt::format("{},{}\n", want.width, want.height));

  // Killed without a word: the service reports the session closed, once.
  const auto pids = helper_pids(uid_);
  ASSERT_EQ(pids.size(), 1u);
  ASSERT_EQ(::kill(pids[0], SIGKILL), 0);
  ASSERT_TRUE(wait_for_report<agent::RemoteDesktopClosed>()) << helper_log();
  std::this_thread::sleep_for(300ms);
  const auto closed = reports_of<agent::RemoteDesktopClosed>();
  ASSERT_EQ(closed.size(), 1u);
  EXPECT_EQ(closed[0].reason, RemoteDesktopCloseReason::AgentClosed);
  EXPECT_EQ(closed[0].detail,
            fmt::format("helper process exited without sending a close message ({})", helpers::kHelperClosedReason));
}

TEST_F(RemoteHelperSandboxTest, InputIsMappedOntoTheChosenDisplayAndTheClipboardIsRead) {
  start_relay();
  ASSERT_TRUE(link()) << helper_log();
  const std::string typed = "Hunter2-typed";

  // One key with typed text, then a batch whose first pointer event names display 2.
  send(server::Input{.session_id = kSession,
                     .event = input::Key{.code = KeyCode::Printable, .down = true, .text = SecretString(typed)}});
  send(server::RemoteDesktopInput{.session_id = kSession,
                                  .events = {input::Key{.code = KeyCode::Escape, .down = true, .text = SecretString()},
                                             input::PointerMove{.x = 32768, .y = 32768, .display_id = 2},
                                             input::PointerMove{.x = 0, .y = 0, .display_id = 3}}});
  // The clipboard, empty and then with a failing paste tool.
  testing::write_file(kStandin / "clipboard", "");
  send(server::GetRemoteClipboard{.session_id = kSession});
  // Before the clipboard is read the helper runs the console and version tools (its first
  // dispatch's status line) and the paste tool, each a process of its own: on a loaded two-core
  // machine each such start took up to twenty seconds, so these waits have room for several.
  ASSERT_TRUE(wait_for_report<agent::RemoteClipboard>(1, 100s)) << helper_log();
  testing::write_file(kStandin / "pbpaste_exit", "1\n");
  send(server::GetRemoteClipboard{.session_id = kSession});
  // Another report after it shows that the failed read sent nothing in between.
  send(server::RemoteFilesRequest{.session_id = kSession, .operator_name = std::nullopt});
  ASSERT_TRUE(wait_for_report<agent::RemoteFsRootsResult>(1, 100s)) << helper_log();

  const auto clipboard = reports_of<agent::RemoteClipboard>();
  ASSERT_EQ(clipboard.size(), 1u);
  EXPECT_EQ(clipboard[0].text, "");
  EXPECT_EQ(clipboard[0].session_id, kSession);

  // Every event of the batch lands on display 2's rectangle.
  std::vector<std::string> moves;
  ASSERT_TRUE(testing::eventually([&] {
    moves.clear();
    for (const auto& line : testing::lines_of(testing::read_file(kStandin / "events.jsonl"))) {
      if (line.starts_with(R"({"type":5,)")) moves.push_back(line);
    }
    return moves.size() >= 2;
  })) << testing::read_file(kStandin / "events.jsonl");
  const auto centre = platform::map_input_point(kDisplay2, 32768, 32768);
  const auto corner = platform::map_input_point(kDisplay2, 0, 0);
  EXPECT_EQ(moves[0], fmt::format(R"({{"type":5,"x":{},"y":{},"mouse_button":0}})", centre.x, centre.y));
  EXPECT_EQ(moves[1], fmt::format(R"({{"type":5,"x":{},"y":{},"mouse_button":0}})", corner.x, corner.y));
  const std::string posted = testing::read_file(kStandin / "events.jsonl");
  EXPECT_NE(posted.find(R"({"type":10,)"), std::string::npos) << posted;

  // The service kept the helper's diagnostics in its log: one desktop probe, then the key's
  // result, which names the kind and not what was typed.
  std::vector<std::string> diagnostics;
  for (const auto& line : log_.lines()) {
    if (line.find("helper input-thread desktop probe") != std::string::npos ||
        line.find("helper SendInput result") != std::string::npos) {
      diagnostics.push_back(line);
    }
  }
  ASSERT_EQ(diagnostics.size(), 2u) << fmt::format("{}", fmt::join(diagnostics, "\n"));
  EXPECT_NE(diagnostics[0].find("helper input-thread desktop probe"), std::string::npos);
  EXPECT_NE(diagnostics[0].find("macos: uid="), std::string::npos) << diagnostics[0];
  EXPECT_NE(diagnostics[1].find("SendInput OK: key"), std::string::npos) << diagnostics[1];
  for (const auto& line : log_.lines()) EXPECT_EQ(line.find(typed), std::string::npos) << line;
  EXPECT_EQ(helper_log().find(typed), std::string::npos);
  for (const auto& message : reports_of<agent::RemoteDesktopDiagnostic>()) {
    EXPECT_EQ(message.message.find(typed), std::string::npos);
  }
}

TEST_F(RemoteHelperSandboxTest, FilesAreServedWithTheUsersRightsAndTheFilesCloseWaitsForAnUpload) {
  start_relay();
  ASSERT_TRUE(link()) << helper_log();

  send(server::FileTransferRequest{.session_id = kSession,
                                   .name = "note.txt",
                                   .data_base64 = base64_encode("hello"),
                                   .remote_dest_dir = home_.string()});
  ASSERT_TRUE(wait_for_report<agent::FileTransferResult>()) << helper_log();
  const auto saved = reports_of<agent::FileTransferResult>()[0];
  EXPECT_TRUE(saved.success) << saved.message;
  EXPECT_EQ(saved.message, fmt::format("Saved to {}", (home_ / "note.txt").string()));
  EXPECT_EQ(testing::read_file(home_ / "note.txt"), "hello");
  struct stat st {};
  ASSERT_EQ(::stat((home_ / "note.txt").c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, uid_);

  testing::write_file(home_ / "three.bin", "abc");
  ASSERT_EQ(::chown((home_ / "three.bin").c_str(), uid_, gid_), 0);
  send(server::FileDownloadRequest{.session_id = kSession, .remote_path = (home_ / "three.bin").string()});
  ASSERT_TRUE(wait_for_report<agent::FileDownloadResult>()) << helper_log();
  const auto downloaded = reports_of<agent::FileDownloadResult>()[0];
  EXPECT_TRUE(downloaded.success);
  EXPECT_EQ(downloaded.message, "OK (3 bytes)");
  auto bytes = base64_decode(downloaded.data_base64);
  ASSERT_TRUE(bytes.ok());
  EXPECT_EQ(*bytes, "abc");

  // A large upload still being written when the service closes the files session.
  const std::string big(8 << 20, 'x');
  send(server::FileTransferRequest{
      .session_id = kSession, .name = "big.bin", .data_base64 = base64_encode(big), .remote_dest_dir = home_.string()});
  send(server::RemoteFilesClose{.session_id = kSession});
  ASSERT_TRUE(testing::eventually([&] { return exit_status().has_value(); }, 20s)) << helper_log();
  EXPECT_EQ(exit_status(), 0) << helper_log();
  ASSERT_TRUE(wait_for_report<agent::FileTransferResult>(2)) << helper_log();
  const auto big_saved = reports_of<agent::FileTransferResult>()[1];
  EXPECT_TRUE(big_saved.success) << big_saved.message;
  EXPECT_EQ(fs::file_size(home_ / "big.bin"), big.size());
  // The close was read while the upload was still being written.
  const auto close_lines = lines_with(helper_log(), "service asked files helper to close; exiting");
  ASSERT_EQ(close_lines.size(), 1u) << helper_log();
  EXPECT_LT(log_line_time(close_lines[0]), fs::last_write_time(home_ / "big.bin"));
}

TEST_F(RemoteHelperSandboxTest, AHelperSendingAnotherTokenIsRefused) {
  write_wrapper(tmp_ / "wrong_token",
                R"(remote-helper --connect "$3" --device-id "$5" --token 0123456789abcdef0123456789abcdef)");
  server::RemoteDesktopRelayRequest request;
  request.session_id = kSession;
  request.target_width = 640;
  request.target_height = 480;
  request.target_fps = 10;
  start(std::move(request), context(tmp_ / "wrong_token"));
  EXPECT_FALSE(link());
  const auto closed = reports_of<agent::RemoteDesktopClosed>();
  ASSERT_EQ(closed.size(), 1u);
  EXPECT_EQ(closed[0].reason, RemoteDesktopCloseReason::AgentClosed);
  EXPECT_EQ(closed[0].detail, "helper sent an invalid auth token");
  EXPECT_TRUE(testing::eventually([&] { return helper_pids(uid_).empty(); }));
}

TEST_F(RemoteHelperSandboxTest, AHelperThatNeverStartsFailsTheStartAtItsTimeOut) {
  testing::write_file(kStandin / "launchd" / ".asuser-hold", "");
  auto ctx = context(tmp_ / "helper");
  // Long enough for the fake launcher to have logged its call and reached its hold on a loaded
  // machine, short beside the test's own bound.
  ctx.connect = 3s;
  server::RemoteDesktopRelayRequest request;
  request.session_id = kSession;
  request.target_width = 640;
  request.target_height = 480;
  request.target_fps = 10;
  const auto began = std::chrono::steady_clock::now();
  start(std::move(request), std::move(ctx));
  EXPECT_LT(std::chrono::steady_clock::now() - began, 20s);
  EXPECT_FALSE(link());
  const auto closed = reports_of<agent::RemoteDesktopClosed>();
  ASSERT_EQ(closed.size(), 1u);
  EXPECT_EQ(closed[0].detail, "helper did not connect back within 3s");
  const auto calls = testing::lines_of(testing::read_file(kStandin / "tool-calls" / "launchctl.log"));
  ASSERT_FALSE(calls.empty());
  EXPECT_TRUE(calls.back().starts_with(fmt::format("asuser {} ", uid_))) << calls.back();
  // The held launcher goes with its process group; once it is gone, releasing the hold starts
  // nothing: the helper never ran.
  EXPECT_TRUE(testing::eventually([&] { return launchers_running().empty(); })) << launchers_running();
  fs::remove(kStandin / "launchd" / ".asuser-hold");
  EXPECT_TRUE(helper_pids(uid_).empty());
  EXPECT_FALSE(exit_status().has_value());
}

}  // namespace
}  // namespace vimo
