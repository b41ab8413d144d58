// The service holds the device token in memory: when it dies of a fatal signal, even with the
// core size limit lifted as `ulimit -c unlimited` does, no core file holds it.
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <regex>

#include <gtest/gtest.h>

#include "src/config/config_file.h"

#include "tests/support/build_paths.h"
#include "tests/support/config_test_util.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_management_server.h"

namespace vimo {
namespace {

using namespace std::chrono_literals;

std::string read_text(const std::filesystem::path& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

TEST(AgentCoreDumps, ACrashedServiceLeavesNoCoreFile) {
  ASSERT_EQ(::geteuid(), 0u) << "runs on the simulated Mac as root";
  // A relative pattern writes the core into the crashed process's working directory.
  const std::string pattern = read_text("/proc/sys/kernel/core_pattern");
  testing::TempDir cwd;
  testing::TestManagementServer server;
  ASSERT_TRUE(testing::save_service_config(server.base_url(), "abc", "tok-core-1"));

  const pid_t pid = ::fork();
  if (pid == 0) {
    const rlimit unlimited{RLIM_INFINITY, RLIM_INFINITY};
    ::setrlimit(RLIMIT_CORE, &unlimited);
    if (::chdir(cwd.path().c_str()) != 0) ::_exit(126);
    // The sanitizers' own start-up would otherwise turn core files off before the agent does.
    std::string asan = "disable_coredump=0";
    if (const char* given = std::getenv("ASAN_OPTIONS")) asan = std::string(given) + ":" + asan;
    ::setenv("ASAN_OPTIONS", asan.c_str(), 1);
    ::setenv("VIMO_LOG", "info", 1);
    ::execl(vimo::testing::agent_binary(), vimo::testing::agent_binary(), "run", static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ASSERT_GT(pid, 0);
  const bool connected = server.wait_until([&] { return !server.texts(0).empty(); }, 40s);
  const std::string limits = read_text(fmt::format("/proc/{}/limits", pid));
  ::kill(pid, SIGSEGV);
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(connected);
  EXPECT_TRUE(std::regex_search(limits, std::regex(R"(Max core file size\s+0\s+0\s)"))) << limits;
  ASSERT_TRUE(WIFSIGNALED(status)) << status;
  EXPECT_EQ(WTERMSIG(status), SIGSEGV);
  EXPECT_FALSE(WCOREDUMP(status));
  for (const auto& entry : std::filesystem::directory_iterator(cwd.path())) {
    ADD_FAILURE() << "left behind: " << entry.path() << " (core pattern " << pattern << ")";
  }
}

}  // namespace
}  // namespace vimo
