// The real agent against the test management server, on the simulated Mac, with file commands
// stuck on a mount that never answers (a FUSE mount whose server never replies stands in for a
// hung network mount): they hold only their own threads, the session goes on beating and answering,
// and they end when the mount's connection does.
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "src/base/unique_fd.h"

#include "tests/support/build_paths.h"
#include "tests/support/config_test_util.h"
#include "tests/support/eventually.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_deadline.h"
#include "tests/support/test_management_server.h"

namespace vimo {
namespace {

VIMO_TEST_SUITE_DEADLINE(BlockingPoolSandboxTest, 300);

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// A FUSE mount nobody serves: every request into it waits until the connection is closed, then
// fails with "Transport endpoint is not connected".
class HungMount {
 public:
  explicit HungMount(fs::path at) : at_(std::move(at)) {
    fs::create_directories(at_);
    device_.reset(::open("/dev/fuse", O_RDWR | O_CLOEXEC));
    if (!device_) return;
    const std::string options = fmt::format("fd={},rootmode=40000,user_id=0,group_id=0", device_.get());
    mounted_ = ::mount("vimo-hung", at_.c_str(), "fuse", MS_NOSUID | MS_NODEV, options.c_str()) == 0;
  }
  ~HungMount() {
    end();
    if (mounted_) ::umount2(at_.c_str(), MNT_DETACH);
  }
  HungMount(const HungMount&) = delete;
  HungMount& operator=(const HungMount&) = delete;

  bool mounted() const { return mounted_; }
  // Closes the connection: the waiting requests fail at once.
  void end() { device_.reset(); }

 private:
  fs::path at_;
  UniqueFd device_;
  bool mounted_ = false;
};

// How many threads of `pid` wait in the FUSE client.
std::size_t threads_waiting_on_fuse(pid_t pid) {
  std::size_t n = 0;
  std::error_code ec;
  for (const auto& task : fs::directory_iterator(fmt::format("/proc/{}/task", pid), ec)) {
    std::ifstream in(task.path() / "wchan");
    std::string where;
    std::getline(in, where);
    if (where.find("fuse") != std::string::npos || where.find("request_wait_answer") != std::string::npos) ++n;
  }
  return n;
}

class BlockingPoolSandboxTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(::geteuid(), 0u) << "runs on the simulated Mac as root";
    fs::create_directories(dir_ / "tmp");
    fs::create_directories(dir_ / "home");
    ASSERT_TRUE(testing::save_service_config(server_.base_url(), "dev-pool", "tok-pool"));
    pid_ = ::fork();
    if (pid_ == 0) {
      const int fd = ::open(log_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
      if (fd < 0 || ::dup2(fd, STDOUT_FILENO) < 0 || ::dup2(fd, STDERR_FILENO) < 0) ::_exit(126);
      ::setenv("VIMO_LOG", "info", 1);
      ::setenv("NO_COLOR", "1", 1);
      ::setenv("TMPDIR", (dir_ / "tmp").c_str(), 1);
      ::setenv("HOME", (dir_ / "home").c_str(), 1);
      ::execl(vimo::testing::agent_binary(), vimo::testing::agent_binary(), "run", static_cast<char*>(nullptr));
      ::_exit(127);
    }
    ASSERT_TRUE(server_.wait_until([&] { return count("patch_scan") > 0; }, 60s)) << agent_log();
    // Heartbeats every 2 s from here on, so that a stall shows within a short test.
    ASSERT_TRUE(applied_within(R"({"type":"config","heartbeat_interval_secs":2})",
                               "server pushed new heartbeat interval heartbeat_interval_secs=2", 60s))
        << agent_log();
  }

  void TearDown() override {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      int status = 0;
      ::waitpid(pid_, &status, 0);
    }
  }

  std::string agent_log() const {
    std::ifstream in(log_);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  }
  std::size_t log_count(const std::string& text) const {
    const std::string log = agent_log();
    std::size_t n = 0;
    for (auto at = log.find(text); at != std::string::npos; at = log.find(text, at + 1)) ++n;
    return n;
  }
  std::size_t count(const std::string& type) const { return server_.report_count(0, type); }
  void send(std::string text) { server_.send_text(0, std::move(text)); }
  std::vector<Clock::time_point> heartbeats_since(Clock::time_point since) const {
    std::vector<Clock::time_point> out;
    for (const auto& frame : server_.connection(0).frames) {
      if (frame.kind == testing::RecordedFrame::Kind::Text && frame.at >= since &&
          testing::report_type(frame.payload) == "heartbeat") {
        out.push_back(frame.at);
      }
    }
    return out;
  }
  // Sends `text` and waits for `line` to be logged once more: true when it was within `limit`.
  bool applied_within(const std::string& text, const std::string& line, std::chrono::milliseconds limit = 2s) {
    const std::size_t before = log_count(line);
    const auto sent = Clock::now();
    send(text);
    if (!testing::eventually([&] { return log_count(line) > before; }, std::max<std::chrono::milliseconds>(limit, 30s),
                             10ms))
      return false;
    const auto took = Clock::now() - sent;
    EXPECT_LE(took, limit) << line << " after " << std::chrono::duration_cast<std::chrono::milliseconds>(took).count()
                           << " ms";
    return took <= limit;
  }

  testing::TempDir dir_;
  fs::path log_ = dir_ / "agent.log";
  testing::TestManagementServer server_;
  pid_t pid_ = -1;
};

TEST_F(BlockingPoolSandboxTest, FileCommandsStuckOnAHungMountLeaveTheSessionLive) {
  HungMount hung(dir_ / "hung");
  ASSERT_TRUE(hung.mounted()) << "no FUSE mount could be made";
  constexpr int kStuck = 16;
  for (int i = 0; i < kStuck; ++i) {
    send(fmt::format(R"({{"type":"remote_fs_list","session_id":"stuck-{}","path":"{}"}})", i,
                     (dir_ / "hung" / fmt::format("d{}", i)).string()));
  }
  ASSERT_TRUE(testing::eventually([&] { return threads_waiting_on_fuse(pid_) >= kStuck; }))
      << threads_waiting_on_fuse(pid_) << " threads wait on the mount\n"
      << agent_log();
  const auto since = Clock::now();

  // The session still answers each kind of command that waits on the pool.
  ASSERT_TRUE(applied_within(
      R"({"type":"welcome","device_id":"dev-pool","server_version":"1.2","server_time":"2024-05-01T12:00:00Z",)"
      R"("heartbeat_interval_secs":2,"fallback_urls":[]})",
      "server welcomed us"))
      << agent_log();
  ASSERT_TRUE(applied_within(R"({"type":"config","heartbeat_interval_secs":2})",
                             "server pushed new heartbeat interval heartbeat_interval_secs=2"))
      << agent_log();
  const std::size_t woken = count("wake_on_lan_result");
  send(R"({"type":"wake_on_lan","target_device_id":"pc","mac":"xyz"})");
  EXPECT_TRUE(server_.wait_until([&] { return count("wake_on_lan_result") > woken; }, 5s)) << agent_log();

  // And it keeps its heartbeats' 2 s grid meanwhile.
  ASSERT_TRUE(server_.wait_until([&] { return heartbeats_since(since).size() >= 6; }, 60s)) << agent_log();
  const auto beats = heartbeats_since(since);
  for (std::size_t i = 1; i < beats.size(); ++i) {
    const auto gap = std::chrono::duration_cast<std::chrono::milliseconds>(beats[i] - beats[i - 1]);
    EXPECT_GE(gap, 500ms) << "heartbeat " << i;
    EXPECT_LE(gap, 3500ms) << "heartbeat " << i;
  }
  EXPECT_EQ(count("remote_fs_list_result"), 0u);

  // The stuck commands end, with their errors, once the mount's connection does.
  hung.end();
  EXPECT_TRUE(server_.wait_until([&] { return count("remote_fs_list_result") >= kStuck; }, 30s)) << agent_log();
  EXPECT_TRUE(testing::eventually([&] { return threads_waiting_on_fuse(pid_) == 0; }));
}

}  // namespace
}  // namespace vimo
