#include "src/lifecycle/update.h"

#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "src/base/runtime.h"
#include "src/base/sha256.h"
#include "src/logging/logging.h"

#include "tests/support/build_paths.h"
#include "tests/support/eventually.h"
#include "tests/support/heap_peak.h"
#include "tests/support/https_test_server.h"
#include "tests/support/scoped_env.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_deadline.h"
#include "tests/support/test_tls.h"

namespace vimo::update {
namespace {

// The streamed body is 128 MiB, which a loaded machine's sanitizer build takes minutes to hash
// and write.
VIMO_TEST_SUITE_DEADLINE(UpdateStreaming, 300);

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using vimo::testing::HttpsTestServer;
using vimo::testing::lines_of;
using vimo::testing::read_file;
using vimo::testing::ScopedEnv;
using vimo::testing::ScriptedReply;
using vimo::testing::TempDir;
using vimo::testing::TestCa;
using vimo::testing::write_executable;
using vimo::testing::write_file;

TEST(UpdateDigest, MatchesOnlyTheSameDigitsIgnoringCase) {
  const std::string digest = sha256_hex("agent");
  EXPECT_EQ(digest.size(), 64u);
  EXPECT_EQ(sha256_hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  std::string upper = digest;
  for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  struct Case {
    std::string given;
    bool matches;
  } cases[] = {
      {digest, true},        {upper, true},
      {digest + " ", false}, {digest + "\n", false},
      {" " + digest, false}, {digest.substr(1), false},
      {"", false},           {std::string(64, '0'), false},
  };
  for (const auto& c : cases) EXPECT_EQ(sha256_matches(c.given, digest), c.matches) << '"' << c.given << '"';
}

TEST(UpdatePaths, StagedPathAppendsNewToTheBytesGiven) {
  EXPECT_EQ(staged_path_for("/Applications/VimoAgent.app/Contents/MacOS/vimo-agent"),
            fs::path("/Applications/VimoAgent.app/Contents/MacOS/vimo-agent.new"));
  EXPECT_EQ(staged_path_for("/a/./b/../vimo-agent"), fs::path("/a/./b/../vimo-agent.new"));
}

TEST(UpdateUrl, HttpsOrLoopbackOnly) {
  struct Case {
    const char* url;
    bool allowed;
  } cases[] = {
      {"https://rmm.example.com/agent", true},
      {"http://127.0.0.1:8080/agent", true},
      {"http://127.5.0.1/agent", true},
      {"http://[::1]:80/agent", true},
      {"http://localhost/agent", true},
      {"http://rmm.example.com/agent", false},
      {"http://10.0.0.1/agent", false},
      {"ftp://127.0.0.1/agent", false},
      {"not a url", false},
  };
  for (const auto& c : cases) EXPECT_EQ(check_update_url(c.url).ok(), c.allowed) << c.url;
}

TEST(UpdatePreflight, StagedBuildMustRunItsVersionCommand) {
  TempDir dir;
  struct Case {
    std::string body;
    std::string error;  // empty: passes
  } cases[] = {
      {"[ \"$1\" = version ] || exit 9\necho 'vimo-agent 0.1.0'", ""},
      {"echo 'bad build' >&2\nexit 1", "staged Unix agent failed preflight (status exit status: 1): bad build"},
      {"echo ' out ' ; echo '  err  ' >&2; exit 3",
       "staged Unix agent failed preflight (status exit status: 3): err; out"},
      {"echo only-out; exit 2", "staged Unix agent failed preflight (status exit status: 2): only-out"},
      {"kill -9 $$", "staged Unix agent failed preflight (status signal: 9 (SIGKILL)): "},
      {"printf '\\377\\n' >&2; exit 1", "staged Unix agent failed preflight (status exit status: 1): \xEF\xBF\xBD"},
      {"read -r line; echo \"read:$line\"; exit 1",
       "staged Unix agent failed preflight (status exit status: 1): read:"},
  };
  int n = 0;
  for (const auto& c : cases) {
    const fs::path staged = dir / ("vimo-agent.new" + std::to_string(n++));
    write_executable(staged, "#!/bin/sh\n" + c.body + "\n");
    auto done = preflight_staged_agent(staged);
    if (c.error.empty()) {
      EXPECT_TRUE(done.ok()) << done.error().chain_text();
    } else {
      ASSERT_FALSE(done.ok()) << c.body;
      EXPECT_EQ(done.error().chain_text(), c.error);
    }
  }
  auto missing = preflight_staged_agent(dir / "absent.new");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().plain_text(), "starting staged Linux agent " + (dir / "absent.new").string());
}

TEST(UpdatePreflight, AStagedBuildThatNeverAnswersIsStoppedWithItsGroup) {
  TempDir dir;
  const fs::path staged = dir / "vimo-agent.new";
  const fs::path pid_file = dir / "helper.pid";
  // It ignores SIGTERM and leaves a child of its own behind, which must go too.
  write_executable(staged, "#!/bin/sh\ntrap '' TERM\nsleep 600 &\necho $! > " + pid_file.string() + "\nwait\n");
  const auto started = std::chrono::steady_clock::now();
  auto done = preflight_staged_agent(staged, std::chrono::milliseconds(300));
  const auto took = std::chrono::steady_clock::now() - started;
  ASSERT_FALSE(done.ok());
  EXPECT_EQ(done.error().chain_text(), "staged Unix agent did not finish its preflight within 300ms; it was stopped");
  EXPECT_LT(took, std::chrono::seconds(10));
  // Gone, or a zombie waiting for whoever inherited it, once the signal has been taken.
  const std::string helper = lines_of(read_file(pid_file)).at(0);
  auto ended = [&] {
    const std::string stat = read_file("/proc/" + helper + "/stat");
    const auto state = stat.find(") ");
    return stat.empty() || (state != std::string::npos && stat[state + 2] == 'Z');
  };
  EXPECT_TRUE(vimo::testing::eventually(ended)) << "the staged build's child is still running";
}

class UpdateSwap : public ::testing::Test {
 protected:
  fs::path exe() const { return dir_ / "vimo-agent"; }
  fs::path staged() const { return dir_ / "vimo-agent.new"; }
  fs::path backup() const { return dir_ / "backup" / "vimo-agent.old"; }
  void SetUp() override { fs::create_directory(dir_ / "backup"); }
  TempDir dir_;
};

TEST_F(UpdateSwap, MovesTheOldBuildAsideAndTheNewOneIn) {
  write_file(exe(), "old");
  write_file(staged(), "new");
  auto swap = swap_update_artifact(exe(), staged(), backup(), "b1", "agent");
  ASSERT_TRUE(swap.ok()) << swap.error().chain_text();
  EXPECT_TRUE(swap->backed_up);
  EXPECT_EQ(read_file(exe()), "new");
  EXPECT_EQ(read_file(backup()), "old");
  EXPECT_FALSE(fs::exists(staged()));

  // A backup of an earlier update is replaced by the current executable.
  write_file(staged(), "newer");
  ASSERT_TRUE(swap_update_artifact(exe(), staged(), backup(), "b2", "agent").ok());
  EXPECT_EQ(read_file(exe()), "newer");
  EXPECT_EQ(read_file(backup()), "new");

  // Undone: the old build is back, the new one staged again.
  undo_swap(*swap_update_artifact(exe(), (write_file(staged(), "third"), staged()), backup(), "b3", "agent"), "b3");
  EXPECT_EQ(read_file(exe()), "newer");
  EXPECT_EQ(read_file(staged()), "third");
  EXPECT_FALSE(fs::exists(backup()));
}

TEST_F(UpdateSwap, MissingExecutableOnlyMovesTheStagedFileIn) {
  write_file(staged(), "new");
  write_file(backup(), "older");
  auto swap = swap_update_artifact(exe(), staged(), backup(), "b1", "agent");
  ASSERT_TRUE(swap.ok());
  EXPECT_FALSE(swap->backed_up);
  EXPECT_EQ(read_file(exe()), "new");
  EXPECT_EQ(read_file(backup()), "older");
}

TEST_F(UpdateSwap, FailedSecondRenamePutsTheOldBuildBack) {
  write_file(exe(), "old");
  auto swap = swap_update_artifact(exe(), staged(), backup(), "b1", "agent");
  ASSERT_FALSE(swap.ok());
  EXPECT_THAT(swap.error().chain_text(),
              ::testing::StartsWith("renaming " + staged().string() + " \u2192 " + exe().string() + ": "));
  EXPECT_EQ(read_file(exe()), "old");
  EXPECT_FALSE(fs::exists(backup()));
}

TEST_F(UpdateSwap, FailedFirstRenameLeavesTheExecutable) {
  write_file(exe(), "old");
  write_file(staged(), "new");
  auto swap = swap_update_artifact(exe(), staged(), dir_ / "no-dir" / "vimo-agent.old", "b1", "agent");
  ASSERT_FALSE(swap.ok());
  EXPECT_EQ(swap.error().plain_text(),
            "renaming " + exe().string() + " \u2192 " + (dir_ / "no-dir" / "vimo-agent.old").string());
  EXPECT_EQ(read_file(exe()), "old");
  EXPECT_EQ(read_file(staged()), "new");
}

TEST(UpdateStale, LeftoverStagedFileIsRemovedAndLogged) {
  TempDir dir;
  log::CapturedLog log("info");
  remove_stale_update_artifacts(dir / "vimo-agent");
  EXPECT_TRUE(log.lines().empty());

  write_file(dir / "vimo-agent", "current");
  write_file(dir / "vimo-agent.new", "partial");
  remove_stale_update_artifacts(dir / "vimo-agent");
  EXPECT_FALSE(fs::exists(dir / "vimo-agent.new"));
  EXPECT_TRUE(fs::exists(dir / "vimo-agent"));
  ASSERT_EQ(log.lines().size(), 1u);
  EXPECT_THAT(log.lines()[0],
              HasSubstr(" INFO removed stale update artifact path=" + (dir / "vimo-agent.new").string()));
}

// Downloads that fail before anything is staged, against a local server trusted through the
// extra certificate authority.
class UpdateDownload : public ::testing::Test {
 protected:
  void SetUp() override {
    write_file(dir_ / "ca.pem", ca_.cert_pem());
    write_file(exe(), "current build");
    fs::permissions(exe(), fs::perms::owner_all);
  }
  fs::path exe() const { return dir_ / "vimo-agent"; }
  Status update(const std::string& url, const std::string& sha256,
                std::chrono::milliseconds timeout = std::chrono::seconds(10),
                std::chrono::milliseconds preflight_limit = kPreflightLimit) {
    UpdateLayout layout;
    layout.executable = exe();
    layout.backup = dir_ / "backup" / "vimo-agent.old";
    layout.timeout = timeout;
    layout.preflight_limit = preflight_limit;
    return runtime_->block_on(download_agent_update(runtime_->blocking_pool(), url, "b-1", sha256, layout));
  }
  void expect_untouched() {
    EXPECT_EQ(read_file(exe()), "current build");
    EXPECT_FALSE(fs::exists(dir_ / "vimo-agent.new"));
    EXPECT_FALSE(fs::exists(dir_ / "backup"));
  }

  TempDir dir_;
  TestCa ca_ = TestCa::create();
  HttpsTestServer server_{ca_.issue_server()};
  ScopedEnv extra_ca_{"VIMO_EXTRA_CA_CERT", (dir_ / "ca.pem").string()};
  std::unique_ptr<Runtime> runtime_ = std::move(*Runtime::create({2, 2}));
};

TEST_F(UpdateDownload, DigestMismatchNamesBothDigests) {
  server_.respond_with(ScriptedReply{200, "new build"});
  const std::string wanted = sha256_hex("something else");
  auto done = update(server_.url("/agent"), wanted + "\n");
  ASSERT_FALSE(done.ok());
  EXPECT_EQ(done.error().chain_text(),
            "update sha256 mismatch: expected " + wanted + "\n, got " + sha256_hex("new build"));
  expect_untouched();
}

TEST_F(UpdateDownload, ErrorStatusesFailWithTheUrl) {
  for (unsigned status : {404u, 500u}) {
    server_.respond_with(ScriptedReply{status, "nope"});
    const std::string url = server_.url("/agent");
    auto done = update(url, sha256_hex("nope"));
    ASSERT_FALSE(done.ok());
    EXPECT_EQ(done.error().plain_text(), "update download returned an error status for " + url);
    EXPECT_THAT(done.error().chain_text(), HasSubstr(std::to_string(status)));
    expect_untouched();
  }
}

TEST_F(UpdateDownload, StalledServerTimesOutWhereTheTimeRanOut) {
  server_.respond_with(ScriptedReply::hanging());
  const std::string url = server_.url("/agent");
  auto head = update(url, sha256_hex(""), std::chrono::milliseconds(300));
  ASSERT_FALSE(head.ok());
  EXPECT_EQ(head.error().plain_text(), "downloading update from " + url);
  EXPECT_THAT(head.error().chain_text(), HasSubstr("timed out"));

  ScriptedReply cut{200, std::string(1000, 'x')};
  cut.truncate_body_at = 10;
  server_.respond_with(cut);
  auto body = update(url, sha256_hex(std::string(1000, 'x')));
  ASSERT_FALSE(body.ok());
  EXPECT_EQ(body.error().plain_text(), "reading update body");
  expect_untouched();
}

TEST_F(UpdateDownload, UntrustedOrPlainRemoteServersAreRefused) {
  // Without the extra authority the server's certificate is not trusted.
  {
    ScopedEnv no_ca("VIMO_EXTRA_CA_CERT", std::nullopt);
    server_.respond_with(ScriptedReply{200, "x"});
    auto done = update(server_.url("/agent"), sha256_hex("x"));
    ASSERT_FALSE(done.ok());
    EXPECT_EQ(done.error().plain_text(), "downloading update from " + server_.url("/agent"));
  }
  auto plain = update("http://updates.example.com/agent", sha256_hex("x"));
  ASSERT_FALSE(plain.ok());
  EXPECT_EQ(plain.error().chain_text(),
            "downloading update from http://updates.example.com/agent: an update is only downloaded over https "
            "unless its host is a loopback address");
  expect_untouched();
}

TEST_F(UpdateDownload, ARedirectFromHttpsToPlainHttpOnARemoteHostIsRefused) {
  server_.respond_with(ScriptedReply{302, "", {{"Location", "http://updates.example.com/agent"}}});
  const std::string url = server_.url("/agent");
  auto done = update(url, sha256_hex("x"));
  ASSERT_FALSE(done.ok());
  EXPECT_EQ(done.error().chain_text(),
            "downloading update from " + url +
                ": redirected to http://updates.example.com/agent: an update is only downloaded over https unless "
                "its host is a loopback address");
  expect_untouched();
}

TEST_F(UpdateDownload, AHangingPreflightFailsTheUpdateAfterItsLimit) {
  const std::string body = "#!/bin/sh\nexec sleep 600\n";
  server_.respond_with(ScriptedReply{200, body});
  auto done = update(server_.url("/agent"), sha256_hex(body), std::chrono::seconds(10), std::chrono::milliseconds(300));
  ASSERT_FALSE(done.ok());
  EXPECT_EQ(done.error().chain_text(), "staged Unix agent did not finish its preflight within 300ms; it was stopped");
  EXPECT_EQ(read_file(exe()), "current build");
  EXPECT_FALSE(fs::exists(dir_ / "backup"));
}

TEST_F(UpdateDownload, FailingPreflightKeepsTheOldBuild) {
  const std::string body = "#!/bin/sh\necho 'cannot start' >&2\nexit 1\n";
  server_.respond_with(ScriptedReply{200, body});
  auto done = update(server_.url("/agent"), sha256_hex(body));
  ASSERT_FALSE(done.ok());
  EXPECT_EQ(done.error().chain_text(), "staged Unix agent failed preflight (status exit status: 1): cannot start");
  EXPECT_EQ(read_file(exe()), "current build");
  EXPECT_EQ(read_file(dir_ / "vimo-agent.new"), body);
  EXPECT_EQ(fs::status(dir_ / "vimo-agent.new").permissions(), static_cast<fs::perms>(0755));
  EXPECT_FALSE(fs::exists(dir_ / "backup"));
}

// A directory on a memory file system, so that a large staged body costs no disk.
class ShmDir {
 public:
  ShmDir() {
    char name[] = "/dev/shm/vimo-update-XXXXXX";
    if (::mkdtemp(name) != nullptr) path_ = name;
  }
  ~ShmDir() {
    std::error_code ignored;
    if (!path_.empty()) fs::remove_all(path_, ignored);
  }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

// A plain HTTP server on the loopback host, in a process of its own, that writes a generated body
// as it goes.
class StreamingServer {
 public:
  explicit StreamingServer(std::uint64_t size) {
    const std::string command = fmt::format("exec python3 {}/tests/support/streaming_https_server.py - - {}",
                                            vimo::testing::source_dir(), size);
    int fds[2];
    if (::pipe(fds) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(fds[1], 1);
      ::close(fds[0]);
      ::close(fds[1]);
      ::execl("/bin/sh", "sh", "-c", command.c_str(), static_cast<char*>(nullptr));
      ::_exit(127);
    }
    ::close(fds[1]);
    std::string line;
    char c;
    while (::read(fds[0], &c, 1) == 1 && c != '\n') line += c;
    ::close(fds[0]);
    const auto space = line.find(' ');
    if (space == std::string::npos) return;
    port_ = line.substr(0, space);
    sha256_ = line.substr(space + 1);
  }
  ~StreamingServer() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  std::string url() const { return "http://127.0.0.1:" + port_ + "/agent"; }
  const std::string& sha256() const { return sha256_; }
  bool ready() const { return !port_.empty(); }

 private:
  pid_t pid_ = -1;
  std::string port_;
  std::string sha256_;
};

TEST(UpdateStreaming, ALargeBodyGoesToTheStagedFileWithoutBeingHeld) {
  ShmDir shm;
  ASSERT_FALSE(shm.path().empty());
  // Twice the bound and more: a body held whole would break it (larger ones only take longer).
  constexpr std::uint64_t kSize = 128ull << 20;
  StreamingServer server(kSize);
  ASSERT_TRUE(server.ready());
  const fs::path exe = shm.path() / "vimo-agent";
  write_executable(exe, "#!/bin/sh\necho current\n");
  UpdateLayout layout;
  layout.executable = exe;
  layout.backup = shm.path() / "backup" / "vimo-agent.old";
  layout.timeout = std::chrono::seconds(120);
  auto runtime = std::move(*Runtime::create({2, 2}));

  Status done;
  const std::uint64_t grew = vimo::testing::peak_memory_growth([&] {
    done = runtime->block_on(
        download_agent_update(runtime->blocking_pool(), server.url(), "b-big", server.sha256(), layout));
  });
  // The body is no build, so the preflight fails after the staging, which is what is looked at.
  ASSERT_FALSE(done.ok());
  EXPECT_THAT(done.error().chain_text(), HasSubstr("starting staged Linux agent"));
  EXPECT_EQ(fs::file_size(exe.string() + ".new"), kSize);
  EXPECT_EQ(read_file(exe), "#!/bin/sh\necho current\n");
  EXPECT_LT(grew, 60ull << 20) << (grew >> 20) << " MiB";
}

TEST(UpdateStreaming, AnOversizedUrlIsRefusedBeforeAnythingElse) {
  TempDir dir;
  write_file(dir / "vimo-agent", "current build");
  UpdateLayout layout;
  layout.executable = dir / "vimo-agent";
  auto runtime = std::move(*Runtime::create({2, 2}));
  log::CapturedLog log("trace");
  const std::string url = "https://127.0.0.1/" + std::string(8 << 10, 'u');
  auto done = runtime->block_on(download_agent_update(runtime->blocking_pool(), url, "b-1", sha256_hex("x"), layout));
  ASSERT_FALSE(done.ok());
  EXPECT_EQ(done.error().chain_text(), "the URL of an update is 8210 bytes long, more than the 8192 bytes accepted");
  EXPECT_FALSE(fs::exists(dir / "vimo-agent.new"));
  EXPECT_TRUE(log.lines().empty());
}

}  // namespace
}  // namespace vimo::update
