// The server-ordered uninstall on the simulated Mac: its detached clean-up waits for the agent's
// process to end, then boots the daemon out with the fake launchctl and deletes its property list.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "src/config/protected_token.h"
#include "src/lifecycle/install.h"
#include "src/lifecycle/uninstall.h"

#include "tests/support/eventually.h"
#include "tests/support/process.h"
#include "tests/support/temp_dir.h"

namespace vimo::uninstall {
namespace {

namespace fs = std::filesystem;
using ::testing::Contains;
using vimo::testing::run_process;
using vimo::testing::write_file;

const fs::path kStandin = "/var/lib/vimo-standin";
const fs::path kPlist = install::kLaunchDaemonPlist;
const fs::path kConfig = "/Library/Application Support/vimo/agent.toml";
const fs::path kExe = install::kBundleExecutable;

std::vector<std::string> calls(const std::string& tool) {
  std::vector<std::string> out;
  std::ifstream in(kStandin / "tool-calls" / (tool + ".log"));
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

bool service_loaded() { return fs::exists(kStandin / "launchd" / "system" / "com.vimo.agent"); }

TEST(UninstallCleanup, RemovesTheDaemonOnlyAfterTheAgentHasGone) {
  ASSERT_TRUE(install::prepare_app_bundle().ok());
  write_file(kExe, "agent");
  write_file(kPlist, install::launchdaemon_plist(kExe, kConfig));
  ASSERT_TRUE(install::launchctl_bootstrap().ok());
  write_file(kConfig, "device_id = \"dev-1\"\n");
  auto stored = store_device_token_in_keychain("dev-1", "token");
  ASSERT_TRUE(stored.ok());
  stored->commit();
  ASSERT_TRUE(read_device_token_from_keychain("dev-1", kMacosKeychainScheme).ok());

  // The "agent" the clean-up waits for.
  pid_t agent = ::fork();
  ASSERT_GE(agent, 0);
  if (agent == 0) {
    ::pause();
    ::_exit(0);
  }
  // The clean-up's shell finds a `sleep` that notes each of its pauses: the marker that it is
  // waiting for the live agent.
  vimo::testing::TempDir tools;
  const fs::path pauses = tools / "pauses";
  vimo::testing::write_executable(tools / "sleep",
                                  "#!/bin/sh\necho pause >> '" + pauses.string() + "'\nexec /bin/sleep \"$@\"\n");
  vimo::testing::write_executable(tools / "sh",
                                  "#!/bin/sh\nPATH='" + tools.path().string() + "':\"$PATH\" exec /bin/sh \"$@\"\n");
  UninstallOptions options;
  options.executable = kExe;
  options.pid = agent;
  options.shell = (tools / "sh").string();
  ASSERT_TRUE(run_uninstall(false, kConfig, "dev-1", options).ok());
  EXPECT_FALSE(fs::exists(kConfig));
  EXPECT_FALSE(fs::exists(kExe));
  EXPECT_FALSE(read_device_token_from_keychain("dev-1", kMacosKeychainScheme).ok());
  // What the server-ordered uninstall leaves in place.
  EXPECT_TRUE(fs::exists(install::kBundlePath));

  // Two pauses: the clean-up has found the agent alive twice and kept waiting.
  EXPECT_TRUE(vimo::testing::eventually([&] { return vimo::testing::read_file(pauses).size() >= 12; }));
  EXPECT_TRUE(service_loaded());
  EXPECT_TRUE(fs::exists(kPlist));

  ::kill(agent, SIGKILL);
  ::waitpid(agent, nullptr, 0);
  EXPECT_TRUE(vimo::testing::eventually([&] { return !fs::exists(kPlist) && !service_loaded(); }));
  EXPECT_THAT(calls("launchctl"), Contains("bootout system/com.vimo.agent"));
  EXPECT_THAT(calls("systemctl"), Contains("stop vimo-agent"));
  fs::remove_all(install::kBundlePath);
}

}  // namespace
}  // namespace vimo::uninstall
