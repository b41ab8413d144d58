// The restart watchdog's log in the simulated Mac's /tmp, where another user may have put
// something at its name first.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <functional>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "src/lifecycle/restart_watchdog.h"

#include "tests/support/other_user.h"
#include "tests/support/process.h"
#include "tests/support/temp_dir.h"

namespace vimo::update {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;

const fs::path kLog{kWatchdogLogPath};

struct WatchdogSandbox {
  testing::TempDir dir;
  fs::path vault = "/tmp/root-vault";
  fs::path precious = vault / "precious.db";

  WatchdogSandbox() {
    fs::create_directories(dir / "tmp");
    fs::permissions(dir / "tmp", fs::perms::owner_all);
    // A launchctl that notes what is at the log's name when the job is submitted.
    testing::write_executable(dir / "launchctl", "#!/bin/sh\ncp \"$6\" '" + (dir / "submitted.sh").string() +
                                                     "'\nstat -c '%U %h %F' '" + kLog.string() + "' > '" +
                                                     (dir / "log-at-submit").string() + "' 2>&1\nexit 0\n");
    fs::create_directories(vault);
    fs::permissions(vault, fs::perms::owner_all);
    testing::write_file(precious, "root's data\n");
    fs::remove(kLog);
  }
  ~WatchdogSandbox() {
    std::error_code ignored;
    fs::remove(kLog, ignored);
    fs::remove_all(vault, ignored);
  }
  WatchdogOptions options() const {
    WatchdogOptions o;
    o.executable = dir / "vimo-agent";
    o.backup = dir / "backup";
    o.temp_dir = dir / "tmp";
    o.launchctl = (dir / "launchctl").string();
    o.pid = 777;
    return o;
  }
  // The submitted script's own redirection of its block, run as root the way the job would.
  testing::ProcessOutcome run_logged_block() const {
    std::string redirect;
    for (const auto& line : testing::lines_of(testing::read_file(dir / "submitted.sh"))) {
      if (line.rfind("} >>", 0) == 0) redirect = line;
    }
    EXPECT_FALSE(redirect.empty());
    return testing::run_process(
        {"/bin/sh", "-c", "LOG=" + kLog.string() + "\n{\n  echo 'watchdog line'\n" + redirect + "\n"});
  }
};

std::string as_other_user(const std::function<int()>& step, const char* what) {
  return testing::as_user(testing::kOtherUid, [&] { return testing::call_text(step(), what); });
}

TEST(RestartWatchdogSandbox, TheAgentMakesTheLogItsOwnFileBeforeItSubmitsTheJob) {
  struct Case {
    const char* name;
    std::function<void(const WatchdogSandbox&)> plant;
  };
  const Case cases[] = {
      {"nothing there", [](const WatchdogSandbox&) {}},
      {"a root file hard-linked there",
       [](const WatchdogSandbox& s) {
         // Another user could make this link on a Mac; this host forbids a hard link to another
         // user's file (fs.protected_hardlinks=1), so root makes it here in that user's place.
         fs::create_hard_link(s.precious, kLog);
       }},
      {"another user's link to a root file",
       [](const WatchdogSandbox& s) {
         EXPECT_EQ(as_other_user([&] { return ::symlink(s.precious.c_str(), kLog.c_str()); }, "symlink"), "");
       }},
      {"another user's own file",
       [](const WatchdogSandbox&) {
         EXPECT_EQ(as_other_user(
                       [&] {
                         const int fd = ::open(kLog.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0666);
                         return fd < 0 ? -1 : ::close(fd);
                       },
                       "open"),
                   "");
       }},
      {"another user's directory",
       [](const WatchdogSandbox&) {
         EXPECT_EQ(as_other_user([&] { return ::mkdir(kLog.c_str(), 0777); }, "mkdir"), "");
       }},
  };
  for (const auto& c : cases) {
    WatchdogSandbox s;
    c.plant(s);
    auto submitted = submit_restart_watchdog("b-1", s.options());
    ASSERT_TRUE(submitted.ok()) << c.name << ": " << submitted.error().chain_text();
    EXPECT_EQ(testing::read_file(s.dir / "log-at-submit"), "root 1 regular empty file\n") << c.name;

    // The job's output lands in that file and nowhere else.
    EXPECT_EQ(s.run_logged_block().status, 0) << c.name;
    EXPECT_EQ(testing::read_file(kLog), "watchdog line\n") << c.name;
    EXPECT_EQ(testing::read_file(s.precious), "root's data\n") << c.name;

    // And the other user cannot swap it for a link while the job runs.
    EXPECT_THAT(as_other_user([&] { return ::unlink(kLog.c_str()); }, "unlink"), HasSubstr("not permitted")) << c.name;
    const fs::path their_link = "/tmp/their-link";
    EXPECT_EQ(as_other_user([&] { return ::symlink(s.precious.c_str(), their_link.c_str()); }, "symlink"), "");
    EXPECT_THAT(as_other_user([&] { return ::rename(their_link.c_str(), kLog.c_str()); }, "rename"),
                HasSubstr("not permitted"))
        << c.name;
    fs::remove(their_link);
  }
}

TEST(RestartWatchdogSandbox, AnEarlierRunsLogIsKeptAndAppendedTo) {
  WatchdogSandbox s;
  ASSERT_TRUE(submit_restart_watchdog("b-1", s.options()).ok());
  ASSERT_EQ(s.run_logged_block().status, 0);
  ASSERT_TRUE(submit_restart_watchdog("b-2", s.options()).ok());
  ASSERT_EQ(s.run_logged_block().status, 0);
  EXPECT_EQ(testing::read_file(kLog), "watchdog line\nwatchdog line\n");
}

}  // namespace
}  // namespace vimo::update
