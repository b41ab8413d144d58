#include "src/lifecycle/restart_watchdog.h"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tests/support/process.h"
#include "tests/support/scoped_env.h"
#include "tests/support/temp_dir.h"

namespace vimo::update {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using vimo::testing::lines_of;
using vimo::testing::read_file;
using vimo::testing::run_process;
using vimo::testing::ScopedEnv;
using vimo::testing::TempDir;
using vimo::testing::write_executable;
using vimo::testing::write_file;

WatchdogScriptValues awkward_values() {
  return {4242,
          "/Applications/Vimo Agent.app/it's/vimo-agent",
          "/Library/Application Support/vimo/vimo-agent.old",
          "build 'b1' $(touch /nonexistent)",
          "com.vimo.agent.update.4242",
          std::nullopt};
}

TEST(RestartWatchdogScript, FillsTheTemplateAndEndsEveryLine) {
  const std::string script = restart_watchdog_script(awkward_values());
  ASSERT_FALSE(script.empty());
  EXPECT_EQ(script.back(), '\n');
  const auto lines = lines_of(script);
  ASSERT_EQ(lines.size(), 46u);
  EXPECT_EQ(lines[0], "#!/bin/sh");
  EXPECT_EQ(lines[1], "LOG=/tmp/vimo-agent-update.log");
  EXPECT_EQ(lines[2], "PID=4242");
  EXPECT_EQ(lines[5], R"(EXE='/Applications/Vimo Agent.app/it'\''s/vimo-agent')");
  EXPECT_EQ(lines[6], "BACKUP='/Library/Application Support/vimo/vimo-agent.old'");
  EXPECT_EQ(lines[7], R"(BUILD='build '\''b1'\'' $(touch /nonexistent)')");
  EXPECT_EQ(lines[8], "UPDATE_LABEL='com.vimo.agent.update.4242'");
  EXPECT_EQ(lines[9], "{");
  EXPECT_EQ(lines[18], R"(    launchctl print "$LABEL" 2>/dev/null | grep -q 'state = running' && break)");
  EXPECT_THAT(lines[43], ::testing::StartsWith("} >>"));
  EXPECT_EQ(lines[44], R"(rm -f "$0")");
  EXPECT_EQ(lines[45], R"(launchctl remove "$UPDATE_LABEL" >/dev/null 2>&1 || true)");
}

TEST(RestartWatchdogScript, APrivateDirectoryIsRemovedAfterTheScriptFile) {
  auto values = awkward_values();
  values.private_dir = "/tmp/vimo agent's.Ab12Cd";
  const auto lines = lines_of(restart_watchdog_script(values));
  ASSERT_EQ(lines.size(), 47u);
  EXPECT_EQ(lines[44], R"(rm -f "$0")");
  EXPECT_EQ(lines[45], R"(rmdir -- '/tmp/vimo agent'\''s.Ab12Cd' 2>/dev/null || true)");
  EXPECT_EQ(lines[46], R"(launchctl remove "$UPDATE_LABEL" >/dev/null 2>&1 || true)");
  // Everything before stays as without one.
  const auto plain = lines_of(restart_watchdog_script(awkward_values()));
  EXPECT_EQ(std::vector<std::string>(lines.begin(), lines.begin() + 45),
            std::vector<std::string>(plain.begin(), plain.begin() + 45));
}

TEST(RestartWatchdogScript, ShellReadsQuotedValuesLiterally) {
  // The variable lines alone, then the values printed back: quotes, spaces and $(...) survive.
  const auto values = awkward_values();
  const auto lines = lines_of(restart_watchdog_script(values));
  std::string probe;
  for (int i = 5; i <= 8; ++i) probe += lines[i] + "\n";
  probe += R"(printf '%s\n' "$EXE" "$BACKUP" "$BUILD" "$UPDATE_LABEL")";
  auto done = run_process({"/bin/sh", "-c", probe});
  ASSERT_EQ(done.status, 0) << done.err;
  EXPECT_EQ(done.out, values.executable + "\n" + values.backup + "\n" + values.build + "\n" + values.label + "\n");
}

TEST(RestartWatchdogScript, PassesShellcheck) {
  TempDir dir;
  write_file(dir / "watchdog.sh", restart_watchdog_script({4242, "/Applications/Vimo Agent.app/it's/vimo-agent",
                                                           "/Library/Application Support/vimo/vimo-agent.old",
                                                           "build 'b1'", "com.vimo.agent.update.4242", std::nullopt}));
  auto done = run_process({"/usr/bin/shellcheck", "-s", "sh", (dir / "watchdog.sh").string()});
  EXPECT_EQ(done.status, 0) << done.out << done.err;
}

TEST(RestartWatchdogScript, LogRedirectionNeverFollowsALinkOrWritesANonRegularFile) {
  // Line 44's redirection applied to a block, with LOG pointed at each kind of path.
  const auto lines = lines_of(restart_watchdog_script(awkward_values()));
  TempDir dir;
  const fs::path log = dir / "update.log";
  const fs::path target = dir / "target";
  auto run_block = [&] {
    std::string script = "LOG='" + log.string() + "'\n{\n  echo block-ran\n  touch '" + (dir / "ran").string() + "'\n" +
                         lines[43] + "\n";
    fs::remove(dir / "ran");
    return run_process({"/bin/sh", "-c", script});
  };

  // Absent: created and appended to; present: appended to.
  ASSERT_EQ(run_block().status, 0);
  ASSERT_EQ(run_block().status, 0);
  EXPECT_EQ(read_file(log), "block-ran\nblock-ran\n");

  // A symbolic link: nothing written through it, the block still runs.
  fs::remove(log);
  write_file(target, "");
  fs::create_symlink(target, log);
  ASSERT_EQ(run_block().status, 0);
  EXPECT_TRUE(fs::exists(dir / "ran"));
  EXPECT_EQ(read_file(target), "");
  // A dangling link: not created at its target.
  fs::remove(target);
  ASSERT_EQ(run_block().status, 0);
  EXPECT_FALSE(fs::exists(target));

  // A directory: left alone.
  fs::remove(log);
  fs::create_directory(log);
  ASSERT_EQ(run_block().status, 0);
  EXPECT_TRUE(fs::exists(dir / "ran"));
  EXPECT_TRUE(fs::is_empty(log));
}

TEST(WatchdogScriptDir, UsesOnlyAPrivateDirectoryAsIs) {
  TempDir dir;
  fs::permissions(dir.path(), fs::perms::owner_all);
  auto same = watchdog_script_dir(dir.path());
  ASSERT_TRUE(same.ok()) << same.error().chain_text();
  EXPECT_EQ(*same, dir.path());

  // Writable by others (a shared /tmp): a fresh private directory inside it.
  fs::permissions(dir.path(), fs::perms::all | fs::perms::sticky_bit);
  auto fresh = watchdog_script_dir(dir.path());
  ASSERT_TRUE(fresh.ok()) << fresh.error().chain_text();
  EXPECT_EQ(fresh->parent_path(), dir.path());
  struct stat st {};
  ASSERT_EQ(::lstat(fresh->c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  EXPECT_NE(*watchdog_script_dir(dir.path()), *fresh);

  // A link to a private directory is not taken as it.
  fs::permissions(dir.path(), fs::perms::owner_all);
  fs::create_directory(dir / "private");
  fs::permissions(dir / "private", fs::perms::owner_all);
  fs::create_directory_symlink(dir / "private", dir / "link");
  auto via_link = watchdog_script_dir(dir / "link");
  ASSERT_TRUE(via_link.ok());
  EXPECT_NE(*via_link, dir / "link");

  auto missing = watchdog_script_dir(dir / "missing");
  ASSERT_FALSE(missing.ok());
  EXPECT_THAT(missing.error().chain_text(), HasSubstr("missing"));
}

class SubmitWatchdog : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::permissions(dir_.path(), fs::perms::owner_all);
    fs::create_directory(dir_ / "tmp");
    fs::permissions(dir_ / "tmp", fs::perms::owner_all);
  }
  // A launchctl that records its arguments and the script it was given, then exits with `status`.
  void fake_launchctl(int status, const std::string& err = "") {
    write_executable(dir_ / "launchctl", "#!/bin/sh\nprintf '%s\\n' \"$@\" > '" + (dir_ / "args").string() +
                                             "'\ncp \"$6\" '" + (dir_ / "submitted.sh").string() + "'\nprintf '" + err +
                                             "' >&2\nexit " + std::to_string(status) + "\n");
  }
  WatchdogOptions options() const {
    WatchdogOptions o;
    o.executable = dir_ / "exe dir" / "vimo-agent";
    o.backup = dir_ / "backup";
    o.temp_dir = dir_ / "tmp";
    o.launchctl = (dir_ / "launchctl").string();
    o.log = dir_ / "vimo-agent-update.log";
    o.pid = 777;
    return o;
  }
  TempDir dir_;
};

TEST_F(SubmitWatchdog, WritesTheScriptAndSubmitsItAsAJob) {
  fake_launchctl(0);
  auto submitted = submit_restart_watchdog("b-7", options());
  ASSERT_TRUE(submitted.ok()) << submitted.error().chain_text();
  const fs::path script = dir_ / "tmp" / "vimo-agent-restart-777.sh";
  EXPECT_EQ(submitted->script, script);
  EXPECT_EQ(submitted->label, "com.vimo.agent.update.777");
  EXPECT_EQ(read_file(dir_ / "args"), "submit\n-l\ncom.vimo.agent.update.777\n--\n/bin/sh\n" + script.string() + "\n");
  EXPECT_EQ(read_file(dir_ / "submitted.sh"),
            restart_watchdog_script({777, (dir_ / "exe dir" / "vimo-agent").string(), (dir_ / "backup").string(), "b-7",
                                     "com.vimo.agent.update.777", std::nullopt}));
  EXPECT_EQ(fs::status(script).permissions(), static_cast<fs::perms>(0755));

  // A file left at the script's path by an earlier run is replaced, a link there is not followed.
  write_file(dir_ / "elsewhere", "keep");
  fs::remove(script);
  fs::create_symlink(dir_ / "elsewhere", script);
  ASSERT_TRUE(submit_restart_watchdog("b-8", options()).ok());
  EXPECT_EQ(read_file(dir_ / "elsewhere"), "keep");
  EXPECT_FALSE(fs::is_symlink(script));
  EXPECT_THAT(read_file(script), HasSubstr("BUILD='b-8'"));
}

TEST_F(SubmitWatchdog, FailuresAreReportedAndTheScriptRemoved) {
  fake_launchctl(1, "Submitting job failed: 5: Input/output error\\n");
  auto failed = submit_restart_watchdog("b-7", options());
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().chain_text(),
            "launchctl submit failed for macOS update watchdog: Submitting job failed: 5: Input/output error\n");
  EXPECT_FALSE(fs::exists(dir_ / "tmp" / "vimo-agent-restart-777.sh"));

  auto o = options();
  o.launchctl = (dir_ / "no-such-launchctl").string();
  auto unstartable = submit_restart_watchdog("b-7", o);
  ASSERT_FALSE(unstartable.ok());
  EXPECT_EQ(unstartable.error().plain_text(),
            "submitting macOS restart watchdog " + (dir_ / "tmp" / "vimo-agent-restart-777.sh").string());
  EXPECT_FALSE(fs::exists(dir_ / "tmp" / "vimo-agent-restart-777.sh"));

  // In a shared directory the private one made for the script goes too.
  fs::permissions(dir_ / "tmp", fs::perms::all | fs::perms::sticky_bit);
  ASSERT_FALSE(submit_restart_watchdog("b-7", o).ok());
  EXPECT_TRUE(fs::is_empty(dir_ / "tmp"));
}

TEST_F(SubmitWatchdog, InASharedDirectoryTheScriptRemovesThePrivateDirectoryItWasWrittenIn) {
  fake_launchctl(0);
  fs::permissions(dir_ / "tmp", fs::perms::all | fs::perms::sticky_bit);
  auto submitted = submit_restart_watchdog("b-7", options());
  ASSERT_TRUE(submitted.ok()) << submitted.error().chain_text();
  const fs::path private_dir = submitted->script.parent_path();
  ASSERT_EQ(private_dir.parent_path(), dir_ / "tmp");
  EXPECT_EQ(fs::status(private_dir).permissions(), fs::perms::owner_all);

  // The script's own last lines, run as the script (the rest needs launchd): afterwards neither
  // the script nor its directory is left.
  const auto lines = lines_of(read_file(submitted->script));
  ASSERT_GE(lines.size(), 3u);
  write_file(submitted->script,
             lines[lines.size() - 3] + "\n" + lines[lines.size() - 2] + "\n" + lines[lines.size() - 1] + "\n");
  auto done = run_process({"/bin/sh", submitted->script.string()});
  EXPECT_EQ(done.status, 0) << done.err;
  EXPECT_FALSE(fs::exists(private_dir));
  EXPECT_TRUE(fs::is_empty(dir_ / "tmp"));
}

TEST(WatchdogTempDir, TmpdirThenTheSystemsThenSlashTmp) {
  {
    ScopedEnv set("TMPDIR", "/var/folders/xy/T");
    EXPECT_EQ(default_temp_dir(), fs::path("/var/folders/xy/T"));
  }
  // Unset or empty: this host reports no per-user directory.
  for (const std::optional<std::string>& value : {std::optional<std::string>(), std::optional<std::string>("")}) {
    ScopedEnv unset("TMPDIR", value);
    EXPECT_EQ(default_temp_dir(), fs::path("/tmp"));
  }
}

}  // namespace
}  // namespace vimo::update
