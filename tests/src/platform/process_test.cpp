#include "src/platform/process.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "src/base/async_sync.h"
#include "src/base/unique_fd.h"

#include "tests/support/eventually.h"
#include "tests/support/temp_dir.h"

namespace vimo::process {
namespace {

TEST(ExitStatusTest, DescribesEveryWayAChildEnds) {
  struct Case {
    int raw;
    bool success;
    const char* text;
  };
  const Case cases[] = {
      {0x0000, true, "exit status: 0"},
      {0x0300, false, "exit status: 3"},
      {0xff00, false, "exit status: 255"},
      {SIGKILL, false, "signal: 9 (SIGKILL)"},
      {SIGTERM, false, "signal: 15 (SIGTERM)"},
      {SIGSEGV | 0x80, false, "signal: 11 (SIGSEGV) (core dumped)"},
      {SIGABRT | 0x80, false, "signal: 6 (SIGABRT) (core dumped)"},
      {40, false, "signal: 40"},
  };
  for (const auto& c : cases) {
    ExitStatus status(c.raw);
    EXPECT_EQ(status.success(), c.success) << c.text;
    EXPECT_EQ(status.describe(), c.text);
  }
}

TEST(ProcessTest, CapturesBothStreamsFeedsInputAndReportsTheExitCode) {
  auto cmd = Command::captured("sh", {"-c", "cat; echo err >&2; exit 4"});
  cmd.stdin_mode = Stdio::Capture;
  cmd.input = "from stdin\n";
  auto done = run(cmd);
  ASSERT_TRUE(done.ok()) << done.error().chain_text();
  EXPECT_EQ(done->out, "from stdin\n");
  EXPECT_EQ(done->err, "err\n");
  EXPECT_EQ(done->status.code(), 4);
}

TEST(ProcessTest, LargeOutputOnBothStreamsDoesNotDeadlock) {
  // Well past a pipe's buffer on each stream, written interleaved.
  auto done =
      run(Command::captured("sh", {"-c",
                                   "i=0; while [ $i -lt 2000 ]; do echo 0123456789012345678901234567890123456789; "
                                   "echo abcdefghijabcdefghijabcdefghijabcdefghij >&2; i=$((i+1)); done"}));
  ASSERT_TRUE(done.ok());
  EXPECT_EQ(done->out.size(), 2000u * 41);
  EXPECT_EQ(done->err.size(), 2000u * 41);
}

TEST(ProcessTest, ArgumentsAreWordsNotShellText) {
  auto done = run(Command::captured("printf", {"%s|", "a b", "$HOME", "'q'", ";"}));
  ASSERT_TRUE(done.ok());
  EXPECT_EQ(done->out, "a b|$HOME|'q'|;|");
}

TEST(ProcessTest, EnvironmentOverridesAndWorkingDirectory) {
  setenv("VIMO_PROCESS_TEST_REMOVED", "present", 1);
  auto cmd = Command::captured("sh", {"-c", "echo \"$VIMO_PROCESS_TEST_SET:${VIMO_PROCESS_TEST_REMOVED-unset}\"; pwd"});
  cmd.env = {{"VIMO_PROCESS_TEST_SET", "value"}, {"VIMO_PROCESS_TEST_REMOVED", std::nullopt}};
  cmd.cwd = "/";
  auto done = run(cmd);
  unsetenv("VIMO_PROCESS_TEST_REMOVED");
  ASSERT_TRUE(done.ok());
  EXPECT_EQ(done->out, "value:unset\n/\n");
}

TEST(ProcessTest, ChildLeadsItsOwnProcessGroupWithDefaultSignals) {
  // The agent ignores SIGPIPE; its children must not inherit that.
  struct sigaction ignore {
  }, old{};
  ignore.sa_handler = SIG_IGN;
  sigaction(SIGPIPE, &ignore, &old);
  auto done = run(Command::captured("sh", {"-c", "ps -o pgid= -p $$; grep '^SigIgn' /proc/$$/status"}));
  sigaction(SIGPIPE, &old, nullptr);
  ASSERT_TRUE(done.ok());
  auto newline = done->out.find('\n');
  const std::string pgid = done->out.substr(0, newline);
  EXPECT_NE(std::stol(pgid), static_cast<long>(getpgrp()));
  const std::string sigign = done->out.substr(newline + 1);
  // SIGPIPE is signal 13: bit 0x1000 of the ignored mask.
  const unsigned long mask = std::stoul(sigign.substr(sigign.find(':') + 1), nullptr, 16);
  EXPECT_EQ(mask & 0x1000ul, 0ul) << sigign;
}

TEST(ProcessTest, TryWaitAnswersWithoutBlocking) {
  auto child = Child::spawn(Command::inherited("sleep", {"60"}));
  ASSERT_TRUE(child.ok());
  auto running = child->try_wait();
  ASSERT_TRUE(running.ok());
  EXPECT_FALSE(running->has_value());
  ASSERT_TRUE(child->kill(SIGKILL).ok());
  std::optional<ExitStatus> ended;
  for (int i = 0; i < 500 && !ended; ++i) {
    auto r = child->try_wait();
    ASSERT_TRUE(r.ok());
    ended = *r;
    if (!ended) usleep(10 * 1000);
  }
  ASSERT_TRUE(ended);
  EXPECT_EQ(ended->signal(), SIGKILL);
  EXPECT_FALSE(child->try_wait().ok());  // reaped once
}

TEST(ProcessTest, KillReachesTheWholeGroup) {
  // The grandchild holds the output pipe open: only a signal to the group lets the wait end.
  auto child = Child::spawn(Command::captured("sh", {"-c", "sleep 60 & sleep 60"}));
  ASSERT_TRUE(child.ok());
  usleep(100 * 1000);
  ASSERT_TRUE(child->kill(SIGTERM).ok());
  auto done = child->wait_with_output();
  ASSERT_TRUE(done.ok());
  EXPECT_EQ(done->status.describe(), "signal: 15 (SIGTERM)");
}

TEST(ProcessTest, OnlyTheStandardStreamsReachTheChild) {
  // A descriptor the agent holds without close-on-exec, as a library might leave one.
  UniqueFd held(::open("/dev/null", O_RDONLY));
  ASSERT_TRUE(held.valid());
  const std::string probe = "[ -e /dev/fd/" + std::to_string(held.get()) + " ] && echo held; echo done";
  auto done = run(Command::captured("sh", {"-c", probe}));
  ASSERT_TRUE(done.ok()) << done.error().chain_text();
  EXPECT_EQ(done->out, "done\n");
}

TEST(ProcessTest, SpawnFailureIsTheSystemError) {
  auto done = run(Command::captured("vimo-no-such-program", {}));
  ASSERT_FALSE(done.ok());
  EXPECT_EQ(done.error().chain_text(), "No such file or directory (os error 2)");
  auto by_path = run(Command::captured("/nonexistent/tool", {}));
  ASSERT_FALSE(by_path.ok());
  EXPECT_EQ(by_path.error().code(), std::errc::no_such_file_or_directory);
}

// The system reads each argument up to its first NUL, so a server text holding one (a patch id,
// a user name) would reach the tool as another, shorter word: such a child is never started.
TEST(ProcessTest, AnArgumentWithANulIsRefusedBeforeAnythingRuns) {
  using namespace std::string_literals;
  testing::TempDir dir;
  const std::string marker = (dir / "ran").string();
  const std::vector<Command> refused = [&] {
    std::vector<Command> out;
    out.push_back(Command::captured("/bin/sh", {"-c", "touch " + marker, "\0x"s}));
    out.push_back(Command::captured("/bin/sh", {"-c"s + "\0"s, "touch " + marker}));
    Command env = Command::captured("/bin/sh", {"-c", "touch " + marker});
    env.env.emplace_back("VIMO_X", "a\0b"s);
    out.push_back(std::move(env));
    out.push_back(Command::captured("/bin/sh\0-evil"s, {"-c", "touch " + marker}));
    return out;
  }();
  for (const Command& c : refused) {
    auto done = run(c);
    ASSERT_FALSE(done.ok());
    EXPECT_THAT(done.error().chain_text(), ::testing::HasSubstr("contains a NUL character"));
  }
  EXPECT_FALSE(std::filesystem::exists(marker));
}

TEST(RunCheckedCommandTest, TextsForEachOutcome) {
  EXPECT_TRUE(run_checked_command("true", {}).ok());
  auto three = run_checked_command("sh", {"-c", "exit 3"});
  ASSERT_FALSE(three.ok());
  EXPECT_EQ(three.error().chain_text(), "sh exited with exit status: 3");
  auto killed = run_checked_command("sh", {"-c", "kill -KILL $$"});
  ASSERT_FALSE(killed.ok());
  EXPECT_EQ(killed.error().chain_text(), "sh exited with signal: 9 (SIGKILL)");
  auto missing = run_checked_command("vimo-no-such-program", {"x"});
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().chain_text(), "spawning vimo-no-such-program: No such file or directory (os error 2)");
  EXPECT_EQ(missing.error().chain().size(), 1u);
}

TEST(ProcessTest, AsyncVariantRunsOnTheBlockingPool) {
  auto runtime = Runtime::create(Runtime::Options{2, 2});
  ASSERT_TRUE(runtime.ok());
  auto& rt = **runtime;
  // Asio hands a coroutine's value back through a default-constructible slot.
  Command echo = Command::captured("echo", {"async"});
  auto body = [&]() -> Task<std::optional<Result<Completed>>> {
    co_return co_await run_async(rt.blocking_pool(), echo);
  };
  auto done = rt.block_on(body());
  ASSERT_TRUE(done && done->ok());
  EXPECT_EQ((*done)->out, "async\n");
}

TEST(ProcessTest, TimeLimitKillsTheGroupAndKeepsTheOutputSoFar) {
  // The grandchild holds the output pipe: only the group kill ends the wait.
  const auto start = std::chrono::steady_clock::now();
  auto done = run_with_limit(Command::captured("sh", {"-c", "echo early; sleep 60 & sleep 60"}),
                             std::chrono::milliseconds(300));
  ASSERT_TRUE(done.ok()) << done.error().chain_text();
  EXPECT_TRUE(done->timed_out);
  EXPECT_EQ(done->status.describe(), "signal: 9 (SIGKILL)");
  EXPECT_EQ(done->out, "early\n");
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));

  // A child that closes its streams and lingers is still bounded by the limit.
  auto quiet =
      run_with_limit(Command::captured("sh", {"-c", "exec >&- 2>&-; sleep 60"}), std::chrono::milliseconds(200));
  ASSERT_TRUE(quiet.ok());
  EXPECT_TRUE(quiet->timed_out);

  auto quick = run_with_limit(Command::captured("sh", {"-c", "echo ok; exit 4"}), std::chrono::seconds(30));
  ASSERT_TRUE(quick.ok());
  EXPECT_FALSE(quick->timed_out);
  EXPECT_EQ(quick->status.code(), 4);
  EXPECT_EQ(quick->out, "ok\n");
}

TEST(ProcessTest, WithoutKillOnDropAChildOutlivesItsLimit) {
  testing::TempDir dir;
  const auto marker = dir / "finished";
  // It still writes after the limit: its output goes nowhere, but it is not ended by a closed pipe.
  Command command =
      Command::captured("sh", {"-c", "sleep 0.5; echo late; echo late >&2; touch \"$0\"", marker.string()});
  command.kill_on_drop = false;
  auto done = run_with_limit(command, std::chrono::milliseconds(50));
  ASSERT_TRUE(done.ok());
  EXPECT_TRUE(done->timed_out);
  for (int i = 0; i < 200 && !std::filesystem::exists(marker); ++i) usleep(20 * 1000);
  EXPECT_TRUE(std::filesystem::exists(marker));
}

TEST(ProcessTest, NewSessionLeadsItsOwnSessionAndGroup) {
  Command command = Command::captured("sh", {"-c", "ps -o sid=,pgid= -p $$; echo $$"});
  command.new_session = true;
  auto done = run(command);
  ASSERT_TRUE(done.ok()) << done.error().chain_text();
  std::istringstream in(done->out);
  long sid = 0, pgid = 0, pid = 0;
  in >> sid >> pgid >> pid;
  EXPECT_EQ(sid, pid);
  EXPECT_EQ(pgid, pid);
  EXPECT_NE(sid, static_cast<long>(getsid(0)));
}

TEST(ProcessTest, AsyncLimitedVariant) {
  auto runtime = Runtime::create(Runtime::Options{2, 2});
  ASSERT_TRUE(runtime.ok());
  auto& rt = **runtime;
  Command slow = Command::captured("sleep", {"60"});
  auto body = [&]() -> Task<std::optional<Result<Completed>>> {
    co_return co_await run_async_with_limit(rt.blocking_pool(), slow, std::chrono::milliseconds(100));
  };
  auto done = rt.block_on(body());
  ASSERT_TRUE(done && done->ok());
  EXPECT_TRUE((*done)->timed_out);
}

// Waits in tasks hold no thread: with one pool thread, long waits leave it free for every start.
TEST(ProcessTest, AsyncWaitsHoldNoPoolThread) {
  auto runtime = Runtime::create(Runtime::Options{2, 1});
  ASSERT_TRUE(runtime.ok());
  auto& rt = **runtime;
  auto long_wait = [&]() -> Task<void> {
    Command slow = Command::captured("sleep", {"30"});
    (void)co_await run_async_with_limit(rt.blocking_pool(), std::move(slow), std::chrono::seconds(60));
  };
  std::vector<TaskHandle> waits;
  for (int i = 0; i < 4; ++i) waits.push_back(TaskHandle::spawn(rt.executor(), long_wait()));
  Command echo = Command::captured("echo", {"free"});
  auto body = [&]() -> Task<std::optional<Result<Completed>>> {
    co_return co_await run_async_with_limit(rt.blocking_pool(), echo, std::chrono::seconds(60));
  };
  auto done = rt.block_on(body());
  ASSERT_TRUE(done && done->ok());
  EXPECT_EQ((*done)->out, "free\n");
  for (auto& w : waits) EXPECT_FALSE(w.finished());
  for (auto& w : waits) w.abort();
  for (auto& w : waits) rt.block_on(w.wait());
}

// The task forms end as the blocking ones do: in time, past the limit with the group killed, or
// past it with the child left running.
TEST(ProcessTest, AsyncFormsEndAsTheBlockingOnesDo) {
  auto runtime = Runtime::create(Runtime::Options{2, 2});
  ASSERT_TRUE(runtime.ok());
  auto& rt = **runtime;
  testing::TempDir dir;
  const auto marker = dir / "finished";
  struct Case {
    const char* name;
    std::string script;
    bool kill_on_drop;
    std::chrono::milliseconds limit;
    bool timed_out;
    std::string out;
    std::string status;
  };
  const Case cases[] = {
      {"in time", "echo ok; echo err >&2; exit 4", true, std::chrono::seconds(30), false, "ok\n", "exit status: 4"},
      {"grandchild holds the pipe", "echo early; sleep 60 & sleep 60", true, std::chrono::milliseconds(1000), true,
       "early\n", "signal: 9 (SIGKILL)"},
      {"streams closed, still running", "exec >&- 2>&-; sleep 60", true, std::chrono::milliseconds(200), true, "",
       "signal: 9 (SIGKILL)"},
      {"left running", "echo first; sleep 2; echo late; touch \"$0\"", false, std::chrono::milliseconds(1000), true,
       "first\n", ""},
  };
  for (const auto& c : cases) {
    Command command = Command::captured("sh", {"-c", c.script, marker.string()});
    command.kill_on_drop = c.kill_on_drop;
    auto body = [&]() -> Task<std::optional<Result<Completed>>> {
      co_return co_await run_async_with_limit(rt.blocking_pool(), command, c.limit);
    };
    auto done = rt.block_on(body());
    ASSERT_TRUE(done && done->ok()) << c.name;
    EXPECT_EQ((*done)->timed_out, c.timed_out) << c.name;
    EXPECT_EQ((*done)->out, c.out) << c.name;
    if (!c.status.empty()) {
      EXPECT_EQ((*done)->status.describe(), c.status) << c.name;
    }
  }
  // The child left running finishes its work, and is reaped.
  EXPECT_TRUE(testing::eventually([&] { return std::filesystem::exists(marker); }));

  // A wait with a deadline: none while the child runs, then how it ended.
  auto waits = [&]() -> Task<std::optional<std::pair<bool, std::string>>> {
    auto child = Child::spawn(Command::captured("sh", {"-c", "sleep 0.3; exit 7"}));
    if (!child.ok()) co_return std::nullopt;
    const auto soon = std::chrono::steady_clock::now() + std::chrono::milliseconds(20);
    auto early = co_await child->wait_until_async(soon);
    const auto later = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    auto ended = co_await child->wait_until_async(later);
    if (!early.ok() || !ended.ok() || !*ended) co_return std::nullopt;
    co_return std::pair{early->has_value(), (*ended)->describe()};
  };
  auto seen = rt.block_on(waits());
  ASSERT_TRUE(seen.has_value());
  EXPECT_FALSE(seen->first);
  EXPECT_EQ(seen->second, "exit status: 7");
}

TEST(TrimmedTextTest, DropsSurroundingWhiteSpaceAndReplacesInvalidBytes) {
  EXPECT_EQ(trimmed_text("  \n\tmessage here \r\n"), "message here");
  EXPECT_EQ(trimmed_text(" \n "), "");
  EXPECT_EQ(trimmed_text("\xFF"
                         "bad\n"),
            "\xEF\xBF\xBD"
            "bad");
}

}  // namespace
}  // namespace vimo::process
