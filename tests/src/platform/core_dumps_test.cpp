#include "src/platform/core_dumps.h"

#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>

#include <gtest/gtest.h>

#include "tests/support/temp_dir.h"

namespace vimo::platform {
namespace {

// In a child with the limit lifted (as `ulimit -c unlimited` does, which needs root here): the
// limit is zero for good, the process is not dumpable, and a crash ends it by its signal without
// a core file in its working directory (where the default "core" pattern puts one).
TEST(CoreDumps, OffForGoodAndACrashLeavesNoCore) {
  testing::TempDir cwd;
  const pid_t pid = ::fork();
  if (pid == 0) {
    const rlimit unlimited{RLIM_INFINITY, RLIM_INFINITY};
    if (::setrlimit(RLIMIT_CORE, &unlimited) != 0) ::_exit(10);
    if (::chdir(cwd.path().c_str()) != 0) ::_exit(11);
    if (!disable_core_dumps().ok()) ::_exit(12);
    rlimit now{};
    if (::getrlimit(RLIMIT_CORE, &now) != 0 || now.rlim_cur != 0 || now.rlim_max != 0) ::_exit(13);
    if (::prctl(PR_GET_DUMPABLE, 0, 0, 0, 0) != 0) ::_exit(14);
    // Raising it again is refused once the hard limit is zero (without the capability to).
    if (::geteuid() != 0 && ::setrlimit(RLIMIT_CORE, &unlimited) == 0) ::_exit(15);
    ::signal(SIGSEGV, SIG_DFL);
    ::raise(SIGSEGV);
    ::_exit(16);
  }
  ASSERT_GT(pid, 0);
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFSIGNALED(status)) << "exit status " << WEXITSTATUS(status);
  EXPECT_EQ(WTERMSIG(status), SIGSEGV);
  EXPECT_FALSE(WCOREDUMP(status));
  EXPECT_TRUE(std::filesystem::is_empty(cwd.path()));
}

}  // namespace
}  // namespace vimo::platform
