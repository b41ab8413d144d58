// The built agent on the simulated Mac with odd files at its own paths: `run` and `diag` end at
// once with a clear word, and a linked log keeps its target's bytes.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "src/config/config_file.h"
#include "src/config/protected_token.h"
#include "src/logging/log_paths.h"

#include "tests/support/build_paths.h"
#include "tests/support/config_test_util.h"
#include "tests/support/eventually.h"
#include "tests/support/forked_call.h"
#include "tests/support/process.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_deadline.h"

namespace vimo {
namespace {

// Each start of the agent may take up to a minute on a loaded machine.
VIMO_TEST_SUITE_DEADLINE(OddFilesOnTheMac, 300);

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ::testing::HasSubstr;

// Well under a second when the machine is idle; the margin is for a loaded one, where a start of the
// sanitizer build alone can take seconds, as what is caught here is a wait without end.
constexpr auto kLimit = 60000ms;

// The agent's output (both streams) and exit status, or none when it did not end in time.
std::optional<std::string> agent_within(const std::vector<std::string>& args) {
  return testing::run_forked_within(kLimit, [&] {
    auto r = testing::run_agent(args, {{"VIMO_LOG", "info"}});
    return fmt::format("status {}\n{}{}", r.status, r.out, r.err);
  });
}

class OddFilesOnTheMac : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_NE(std::getenv("VIMO_SANDBOX"), nullptr) << "runs inside tests/sandbox/run";
    clear();
  }
  void TearDown() override { clear(); }
  // Leaves nothing odd behind for the next test on this Mac.
  void clear() {
    std::error_code ignored;
    for (const fs::path& p : {fs::path(kDefaultConfigPath), fs::path(kSystemKeychainPath), fs::path(kServiceLogPath)}) {
      fs::remove(p, ignored);
    }
    fs::remove(fs::path(kServiceLogPath).string() + ".target", ignored);
  }
  void save_config(const std::string& server = "https://127.0.0.1:1") {
    ASSERT_TRUE(testing::save_service_config(server, "dev-odd", "tok-odd"));
  }
};

TEST_F(OddFilesOnTheMac, AFifoForTheConfigurationOrTheKeychainEndsRunAndDiagAtOnce) {
  fs::create_directories(fs::path(kDefaultConfigPath).parent_path());
  ASSERT_EQ(::mkfifo(std::string(kDefaultConfigPath).c_str(), 0600), 0);
  auto run = agent_within({"run"});
  ASSERT_TRUE(run.has_value()) << "run hangs on a FIFO agent.toml";
  EXPECT_THAT(*run, HasSubstr("status 1\n"));
  EXPECT_THAT(*run, HasSubstr("agent config is not a regular file"));
  auto diag = agent_within({"diag"});
  ASSERT_TRUE(diag.has_value()) << "diag hangs on a FIFO agent.toml";
  EXPECT_THAT(*diag, HasSubstr("status 0\n"));
  EXPECT_THAT(*diag, HasSubstr("agent config is not a regular file"));

  clear();
  save_config();
  fs::remove(kSystemKeychainPath);
  ASSERT_EQ(::mkfifo(std::string(kSystemKeychainPath).c_str(), 0600), 0);
  run = agent_within({"run"});
  ASSERT_TRUE(run.has_value()) << "run hangs on a FIFO keychain";
  EXPECT_THAT(*run, HasSubstr("status 1\n"));
  EXPECT_THAT(*run, HasSubstr("unprotecting device token"));
  diag = agent_within({"diag"});
  ASSERT_TRUE(diag.has_value()) << "diag hangs on a FIFO keychain";
  EXPECT_THAT(*diag, HasSubstr("unprotecting device token"));
}

TEST_F(OddFilesOnTheMac, DiagSaysWhyALogThatIsNoFileIsMissing) {
  save_config();
  ASSERT_EQ(::mkfifo(kServiceLogPath, 0600), 0);
  auto diag = agent_within({"diag"});
  ASSERT_TRUE(diag.has_value()) << "diag hangs on a FIFO log";
  EXPECT_THAT(*diag,
              HasSubstr(fmt::format("\"agent_log_error\": \"{} is a FIFO, not a regular file\"", kServiceLogPath)));
  EXPECT_THAT(*diag, HasSubstr("\"device_id\": \"dev-odd\""));

  fs::remove(kServiceLogPath);
  fs::create_symlink("/dev/zero", kServiceLogPath);
  diag = agent_within({"diag"});
  ASSERT_TRUE(diag.has_value()) << "diag reads /dev/zero through the linked log";
  EXPECT_THAT(*diag, HasSubstr("is a symbolic link; it is not followed"));
}

TEST_F(OddFilesOnTheMac, ALinkedLogKeepsItsTargetWhenTheServiceStarts) {
  save_config();
  const std::string target = std::string(kServiceLogPath) + ".target";
  const std::string bytes(9 << 20, 'l');
  testing::write_file(target, bytes);
  fs::create_symlink(target, kServiceLogPath);
  testing::TempDir out_dir;
  const fs::path output = out_dir / "output";
  const pid_t pid = ::fork();
  if (pid == 0) {
    const int fd = ::open(output.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (fd < 0 || ::dup2(fd, STDOUT_FILENO) < 0 || ::dup2(fd, STDERR_FILENO) < 0) ::_exit(126);
    ::setenv("VIMO_LOG", "info", 1);
    ::execl(vimo::testing::agent_binary(), vimo::testing::agent_binary(), "run", static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ASSERT_GT(pid, 0);
  // The start-up rotation has looked at the log and left it alone (its word in the output) before
  // the log is checked.
  const bool rotation_ran = testing::eventually([&] {
    return testing::read_file(output).find("log path is not a regular file; leaving it alone") != std::string::npos;
  });
  ::kill(pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
  ASSERT_TRUE(rotation_ran) << testing::read_file(output);
  EXPECT_TRUE(fs::is_symlink(kServiceLogPath));
  EXPECT_EQ(fs::file_size(target), bytes.size());
  EXPECT_EQ(testing::read_file(target), bytes);
  for (const auto& entry : fs::directory_iterator(fs::path(kServiceLogPath).parent_path())) {
    EXPECT_NE(entry.path().extension(), ".zst") << entry.path();
  }
}

}  // namespace
}  // namespace vimo
