#include "src/lifecycle/uninstall.h"

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "src/base/unique_fd.h"
#include "src/config/protected_token.h"
#include "src/platform/frameworks/keychain_standin.h"

#include "tests/support/eventually.h"
#include "tests/support/process.h"
#include "tests/support/temp_dir.h"

namespace vimo::uninstall {
namespace {

namespace fs = std::filesystem;
namespace standin = frameworks::keychain_standin;
using ::testing::HasSubstr;
using vimo::testing::lines_of;
using vimo::testing::read_file;
using vimo::testing::run_process;
using vimo::testing::TempDir;
using vimo::testing::write_executable;
using vimo::testing::write_file;

TEST(UninstallScript, WaitsForTheAgentThenRemovesTheDaemon) {
  const std::string plain = uninstall_cleanup_script(314, false);
  const auto lines = lines_of(plain);
  ASSERT_EQ(lines.size(), 24u);
  EXPECT_EQ(plain.back(), '\n');
  EXPECT_EQ(lines[0], "#!/bin/sh");
  EXPECT_EQ(lines[1], "# shellcheck disable=SC2034,SC2015");
  EXPECT_EQ(lines[2], "for i in $(seq 1 25); do");
  EXPECT_EQ(lines[3], "    kill -0 314 2>/dev/null || break");
  EXPECT_EQ(lines[7], "    systemctl stop vimo-agent >/dev/null 2>&1 || true");
  EXPECT_EQ(lines[9], "    rm -f /etc/systemd/system/vimo-agent.service");
  EXPECT_EQ(lines[16], "    rc-update del vimo-agent default >/dev/null 2>&1 || true");
  EXPECT_EQ(lines[18], "rm -f /etc/init.d/vimo-agent");
  EXPECT_EQ(lines[20], "    launchctl bootout system/com.vimo.agent >/dev/null 2>&1 || true");
  EXPECT_EQ(lines[21], "    rm -f /Library/LaunchDaemons/com.vimo.agent.plist");
  EXPECT_EQ(lines[22], "fi");
  EXPECT_EQ(lines[23], "");

  const std::string adhoc = uninstall_cleanup_script(314, true);
  EXPECT_EQ(adhoc.substr(0, plain.size() - 1), plain.substr(0, plain.size() - 1));
  EXPECT_EQ(lines_of(adhoc).back(),
            R"(command -v notify-send >/dev/null 2>&1 && notify-send "Vimo" "Disconnected from the matrix" || true)");
}

TEST(UninstallScript, PassesShellcheck) {
  TempDir dir;
  for (bool adhoc : {false, true}) {
    write_file(dir / "cleanup.sh", uninstall_cleanup_script(4242, adhoc));
    auto done = run_process({"/usr/bin/shellcheck", "-s", "sh", (dir / "cleanup.sh").string()});
    EXPECT_EQ(done.status, 0) << adhoc << done.out << done.err;
  }
}

class RunUninstall : public ::testing::Test {
 protected:
  void SetUp() override {
    standin::reset();
    write_file(config(), "device_id = \"dev-9\"\n");
    write_file(exe(), "agent");
    auto stored = store_device_token_in_keychain("dev-9", "secret-token", keychain());
    ASSERT_TRUE(stored.ok());
    stored->commit();
    ASSERT_TRUE(token_present());
    // A shell that records how it was started: its arguments, and its session and process ids.
    write_file(dir_ / "fake-sh", "#!/bin/sh\nd='" + dir_.path().string() +
                                     "'\nprintf '%s' \"$1\" > \"$d/arg1\"\nprintf '%s' \"$2\" > \"$d/script\"\n"
                                     "cut -d' ' -f6 /proc/$$/stat > \"$d/sid\"\n"
                                     // Its descriptors, read before any redirection of its own.
                                     "std=\"$(readlink /proc/$$/fd/0) $(readlink /proc/$$/fd/1) "
                                     "$(readlink /proc/$$/fd/2)\"\nall=''\n"
                                     "for f in /proc/$$/fd/*; do all=\"$all $(readlink \"$f\")\"; done\n"
                                     "printf '%s\\n%s\\n' \"$std\" \"$all\" > \"$d/fds\"\n"
                                     "mv \"$d/script\" \"$d/script.done\"\n");
    fs::permissions(dir_ / "fake-sh", fs::perms::owner_all);
  }
  void TearDown() override { standin::reset(); }
  fs::path config() const { return dir_ / "agent.toml"; }
  fs::path exe() const { return dir_ / "vimo-agent"; }
  fs::path keychain() const { return dir_ / "System.keychain"; }
  UninstallOptions options() const {
    UninstallOptions o;
    o.keychain = keychain();
    o.executable = exe();
    o.pid = 4242;
    o.shell = (dir_ / "fake-sh").string();
    return o;
  }
  bool token_present() { return read_device_token_from_keychain("dev-9", kMacosKeychainScheme, keychain()).ok(); }
  // Waits for the detached clean-up to have run.
  bool cleanup_ran() {
    return vimo::testing::eventually([&] { return fs::exists(dir_ / "script.done") && fs::exists(dir_ / "sid"); });
  }
  TempDir dir_;
};

TEST_F(RunUninstall, RemovesIdentityAndExecutableAndStartsTheDetachedCleanup) {
  auto done = run_uninstall(false, config(), "dev-9", options());
  ASSERT_TRUE(done.ok()) << done.error().chain_text();
  EXPECT_FALSE(token_present());
  EXPECT_FALSE(fs::exists(config()));
  EXPECT_FALSE(fs::exists(exe()));
  ASSERT_TRUE(cleanup_ran());
  EXPECT_EQ(read_file(dir_ / "arg1"), "-c");
  EXPECT_EQ(read_file(dir_ / "script.done"), uninstall_cleanup_script(4242, false));
  // In a session of its own, not the service's.
  const std::string sid = read_file(dir_ / "sid");
  EXPECT_NE(std::stoi(sid), static_cast<int>(::getsid(0)));
}

TEST_F(RunUninstall, TheCleanupInheritsNoDescriptorOfTheService) {
  // A descriptor the service holds open without close-on-exec, and its standard streams.
  UniqueFd held(::open((dir_ / "held").c_str(), O_WRONLY | O_CREAT, 0600));
  ASSERT_TRUE(held);
  auto done = run_uninstall(false, config(), "dev-9", options());
  ASSERT_TRUE(done.ok()) << done.error().chain_text();
  ASSERT_TRUE(cleanup_ran());
  const std::string fds = read_file(dir_ / "fds");
  EXPECT_EQ(fds.find((dir_ / "held").string()), std::string::npos) << fds;
  // Its standard streams are /dev/null, not the service's.
  EXPECT_EQ(fds.substr(0, fds.find('\n')), "/dev/null /dev/null /dev/null") << fds;
}

TEST_F(RunUninstall, AlreadyGoneItemsCountAsRemoved) {
  // No keychain item, no configuration file, no executable: still a success, and the clean-up runs.
  ASSERT_TRUE(delete_device_token_from_keychain("dev-9", keychain()).ok());
  fs::remove(config());
  fs::remove(exe());
  auto done = run_uninstall(true, config(), "dev-9", options());
  ASSERT_TRUE(done.ok()) << done.error().chain_text();
  ASSERT_TRUE(cleanup_ran());
  EXPECT_EQ(read_file(dir_ / "script.done"), uninstall_cleanup_script(4242, true));
}

TEST_F(RunUninstall, KeychainFailureRemovesNothing) {
  standin::fail_call(standin::Call::Delete, -25293);
  auto done = run_uninstall(false, config(), "dev-9", options());
  ASSERT_FALSE(done.ok());
  EXPECT_EQ(done.error().plain_text(), "removing protected token material for dev-9");
  EXPECT_TRUE(fs::exists(config()));
  EXPECT_TRUE(fs::exists(exe()));
  EXPECT_FALSE(fs::exists(dir_ / "arg1"));
}

TEST_F(RunUninstall, ConfigThatCannotBeRemovedFailsAfterTheToken) {
  fs::remove(config());
  fs::create_directory(config());
  write_file(config() / "occupied", "");
  auto done = run_uninstall(false, config(), "dev-9", options());
  ASSERT_FALSE(done.ok());
  EXPECT_EQ(done.error().plain_text(), "removing agent config at " + config().string());
  EXPECT_FALSE(token_present());
  EXPECT_TRUE(fs::exists(exe()));
}

TEST_F(RunUninstall, UnstartableCleanupIsOnlyLogged) {
  auto o = options();
  o.shell = "vimo-no-such-shell";
  auto done = run_uninstall(false, config(), "dev-9", o);
  EXPECT_TRUE(done.ok());
  EXPECT_FALSE(fs::exists(config()));
}

}  // namespace
}  // namespace vimo::uninstall
