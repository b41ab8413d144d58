// The desktop helper on the simulated Mac: the probe starts the real `vimo-agent
// macos-desktop-helper` as the user at the console (launchctl and real sudo), and the answers
// follow the stand-in's permission grants.
#include <pwd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "src/helpers/macos_helper.h"

#include "tests/support/build_paths.h"
#include "tests/support/eventually.h"
#include "tests/support/process.h"
#include "tests/support/sandbox_user.h"
#include "tests/support/temp_dir.h"

namespace vimo::macos_helper {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

const fs::path kStandin = "/var/lib/vimo-standin";

void set_grants(bool screen_recording, bool accessibility) {
  testing::write_file(kStandin / "tcc.json", std::string("{\"screen_recording\":") +
                                                 (screen_recording ? "true" : "false") +
                                                 ",\"accessibility\":" + (accessibility ? "true" : "false") + "}");
}

int launches() {
  const auto log = kStandin / "tool-calls" / "launchctl.log";
  return fs::exists(log) ? static_cast<int>(testing::lines_of(testing::read_file(log)).size()) : 0;
}

std::vector<std::string> helper_pids(uid_t uid) {
  return testing::lines_of(
      testing::run_process({"/usr/bin/pgrep", "-u", std::to_string(uid), "-f", "macos-desktop-helper$"}).out);
}

struct HelperSandbox {
  uid_t user = testing::sandbox_user("deskuser");
  std::unique_ptr<Runtime> runtime = std::move(*Runtime::create(Runtime::Options{2, 2}));
  StartedHelperUser started;
  ProbeOptions options;

  HelperSandbox() {
    testing::write_file(kStandin / "console_user", "deskuser\n");
    options.tools.agent = fs::path(vimo::testing::agent_binary());
    // A sanitizer build of the agent on a loaded machine can take longer than a real Mac's start.
    options.startup = std::chrono::seconds(30);
    set_grants(true, true);
  }
  ~HelperSandbox() {
    testing::run_process({"/usr/bin/pkill", "-KILL", "-f", "macos-desktop-helper$"});
    testing::eventually([&] { return helper_pids(user).empty(); });
    fs::remove(kSocketPath);
    fs::remove(kStandin / "console_user");
  }
  RemoteDesktopCapabilities probe() {
    return runtime->block_on(probe_macos_helper_capabilities(runtime->blocking_pool(), started, options));
  }
};

TEST(MacosHelperSandbox, TheProbeStartsOneHelperAsTheConsoleUserAndFollowsTheGrants) {
  HelperSandbox s;
  ASSERT_NE(s.user, 0u);
  const int before = launches();
  auto caps = s.probe();
  EXPECT_TRUE(caps.permissions_granted) << caps.unavailable_reason.value_or("");
  EXPECT_FALSE(caps.unavailable_reason);
  EXPECT_GE(caps.display_count, 1u);
  EXPECT_EQ(launches(), before + 1);
  EXPECT_EQ(s.started.get(), (platform::ConsoleUser{"deskuser", s.user}));
  ASSERT_EQ(helper_pids(s.user).size(), 1u);
  EXPECT_FALSE(fs::exists(kStandin / "tool-calls" / "pkill.log"));

  // The running helper answers again; Accessibility alone missing keeps it.
  set_grants(true, false);
  caps = s.probe();
  EXPECT_EQ(caps.diagnostic_code, "macos.accessibility_permission_missing");
  EXPECT_TRUE(caps.capture_available);
  EXPECT_EQ(launches(), before + 1);
  EXPECT_EQ(helper_pids(s.user).size(), 1u);

  // Screen Recording missing: its reason, and the helper goes so the next probe starts afresh.
  set_grants(false, false);
  caps = s.probe();
  EXPECT_EQ(caps.diagnostic_code, "macos.screen_recording_permission_required");
  EXPECT_EQ(caps.unavailable_reason,
            "macOS Screen Recording permission is not granted to Vimo Agent in the logged-in user's session.");
  EXPECT_TRUE(testing::eventually([&] { return helper_pids(s.user).empty(); }));
  EXPECT_EQ(s.started.get(), std::nullopt);
  set_grants(true, true);
  caps = s.probe();
  EXPECT_TRUE(caps.permissions_granted);
  EXPECT_EQ(launches(), before + 2);
}

// `socat` as the given user (root when empty), sending `input` and printing what came back.
testing::ProcessOutcome socat_as(const std::string& user, const std::string& input) {
  std::vector<std::string> argv;
  if (!user.empty()) argv = {"/usr/bin/sudo", "-u", user};
  argv.insert(argv.end(), {"/usr/bin/socat", "-t", "2", "-", std::string("UNIX-CONNECT:") + kSocketPath});
  return testing::run_process(argv, {}, input);
}

TEST(MacosHelperSandbox, OnlyRootIsServed) {
  HelperSandbox s;
  auto caps = s.probe();
  ASSERT_TRUE(caps.permissions_granted) << caps.unavailable_reason.value_or("");
  struct stat st {};
  ASSERT_EQ(::stat(kSocketPath, &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(st.st_uid, s.user);

  auto root = socat_as("", "{\"type\":\"query_permissions\"}\n{\n{\"type\":\"list_displays\"}\n");
  const auto lines = testing::lines_of(root.out);
  ASSERT_EQ(lines.size(), 3u) << root.out << root.err;
  EXPECT_EQ(lines[0].rfind("{\"type\":\"permissions\",\"state\":{\"screen_recording\":true,\"accessibility\":true,", 0),
            0u);
  EXPECT_EQ(lines[1].rfind("{\"type\":\"error\",\"message\":\"invalid request: ", 0), 0u) << lines[1];
  EXPECT_EQ(lines[2], "{\"type\":\"displays\",\"displays\":[]}");

  // The helper's own user and a third user get nothing (the socket's mode keeps the third out).
  testing::sandbox_user("thirduser");
  EXPECT_EQ(socat_as("deskuser", "{\"type\":\"query_permissions\"}\n").out, "");
  EXPECT_EQ(socat_as("thirduser", "{\"type\":\"query_permissions\"}\n").out, "");

  auto bye = socat_as("", "{\"type\":\"shutdown\"}\n");
  EXPECT_EQ(bye.out, "{\"type\":\"ack\"}\n");
  EXPECT_TRUE(testing::eventually([&] { return helper_pids(s.user).empty(); }));
  EXPECT_FALSE(fs::exists(kSocketPath));
}

TEST(MacosHelperSandbox, TheStaleKillSparesAProcessThatOnlyNamesTheSubcommand) {
  HelperSandbox s;
  auto caps = s.probe();
  ASSERT_TRUE(caps.permissions_granted) << caps.unavailable_reason.value_or("");
  ASSERT_EQ(helper_pids(s.user).size(), 1u);
  // A process of the console user whose command line names the subcommand.
  auto lookalike = testing::run_process(
      {"/bin/sh", "-c",
       "/usr/bin/sudo -u deskuser /bin/bash -c 'exec -a \"sleep macos-desktop-helper\" sleep 60' >/dev/null 2>&1 &"});
  ASSERT_EQ(lookalike.status, 0);
  auto running = [] {
    return testing::run_process({"/usr/bin/pgrep", "-u", "deskuser", "-f", "^sleep macos-desktop-helper"}).status == 0;
  };
  ASSERT_TRUE(testing::eventually(running));
  kill_stale_macos_helpers(platform::ConsoleUser{"deskuser", s.user}, s.options.tools);
  EXPECT_TRUE(testing::eventually([&] { return helper_pids(s.user).empty(); }));
  EXPECT_FALSE(fs::exists(kSocketPath));
  EXPECT_TRUE(running()) << "the look-alike was killed";
  testing::run_process({"/usr/bin/pkill", "-KILL", "-f", "^sleep macos-desktop-helper"});
}

// Another local user (uid 2001) who makes the socket's name first, in any form, does not keep
// the console user's helper from starting: root clears the name before each start.
TEST(MacosHelperSandbox, ASquattedSocketNameDoesNotKeepTheHelperDown) {
  HelperSandbox s;
  if (::getpwuid(2001) == nullptr) {
    auto made = testing::run_process({"/usr/sbin/useradd", "-M", "-u", "2001", "otheruser"});
    ASSERT_EQ(made.status, 0) << made.err;
  }
  const std::string other = ::getpwuid(2001)->pw_name;
  const std::string path = kSocketPath;
  struct Case {
    const char* form;
    std::string make;  // run as the other user
  } cases[] = {
      {"listener", "/usr/bin/socat UNIX-LISTEN:" + path + ",fork,mode=0666 EXEC:/bin/cat >/dev/null 2>&1 &"},
      {"file", "umask 0; : > " + path},
      {"link", "ln -s /etc/passwd " + path},
      {"directory", "mkdir -m 0777 " + path + " && : > " + path + "/inside"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.form);
    testing::run_process({"/usr/bin/pkill", "-KILL", "-f", "macos-desktop-helper$"});
    ASSERT_TRUE(testing::eventually([&] { return helper_pids(s.user).empty(); }));
    fs::remove(kSocketPath);
    s.started.set(std::nullopt);
    ASSERT_EQ(testing::run_process({"/usr/bin/sudo", "-u", other, "/bin/sh", "-c", c.make}).status, 0);
    ASSERT_TRUE(
        testing::eventually([&] { return fs::symlink_status(kSocketPath).type() != fs::file_type::not_found; }));
    struct stat planted {};
    ASSERT_EQ(::lstat(kSocketPath, &planted), 0);
    ASSERT_EQ(planted.st_uid, 2001u);

    auto caps = s.probe();
    EXPECT_TRUE(caps.permissions_granted) << caps.unavailable_reason.value_or("");
    struct stat st {};
    ASSERT_EQ(::lstat(kSocketPath, &st), 0);
    EXPECT_TRUE(S_ISSOCK(st.st_mode));
    EXPECT_EQ(st.st_uid, s.user);
    // What the link pointed at is untouched.
    EXPECT_TRUE(fs::exists("/etc/passwd"));
  }
  testing::run_process({"/usr/bin/pkill", "-KILL", "-u", other});
}

TEST(MacosHelperSandbox, APlantedListenerAloneGivesTheConnectionReason) {
  HelperSandbox s;
  testing::sandbox_user("thirduser");
  // The agent "started" is a program that never listens; a third user's listener waits at the path.
  testing::TempDir dir;
  ::chmod(dir.path().c_str(), 0755);
  const auto silent = dir / "silent";
  testing::write_executable(silent, "#!/bin/sh\nexec sleep 30\n");
  ::chmod(silent.c_str(), 0755);
  s.options.tools.agent = silent;
  s.options.startup = 600ms;
  fs::remove(kSocketPath);
  testing::run_process({"/bin/sh", "-c",
                        "/usr/bin/sudo -u thirduser /usr/bin/socat UNIX-LISTEN:" + std::string(kSocketPath) +
                            ",fork,mode=0666 EXEC:/bin/cat >/dev/null 2>&1 &"});
  ASSERT_TRUE(testing::eventually([&] { return fs::exists(kSocketPath); }));
  auto caps = s.probe();
  ASSERT_TRUE(caps.unavailable_reason);
  EXPECT_NE(caps.unavailable_reason->find("timed out waiting for macOS desktop helper to start: connecting to "
                                          "macOS desktop helper socket: "),
            std::string::npos)
      << *caps.unavailable_reason;
  EXPECT_EQ(caps.diagnostic_code, "macos.console_user_helper_unavailable");
  testing::run_process({"/usr/bin/pkill", "-KILL", "-u", "thirduser"});
  testing::run_process({"/usr/bin/pkill", "-KILL", "-f", "silent"});
}

}  // namespace
}  // namespace vimo::macos_helper
