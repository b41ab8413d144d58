// Terminal sessions through the dispatcher, with real shells on pseudo-terminals: output, input,
// resizing, reattaching, user changes, closing and the ends of a shell.
#include "src/service/terminal_sessions.h"

#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>

#include <algorithm>
#include <thread>

#include <gtest/gtest.h>

#include "src/logging/logbuf.h"
#include "src/logging/logging.h"
#include "src/platform/process.h"

#include "tests/support/command_context_fixture.h"
#include "tests/support/eventually.h"
#include "tests/support/scoped_env.h"
#include "tests/support/temp_dir.h"

namespace vimo {
namespace {

using testing::block;

using namespace std::chrono_literals;
using testing::events;

std::string input_json(const std::string& id, std::string_view text) {
  return fmt::format(R"({{"type":"terminal_input","session_id":"{}","data_base64":"{}"}})", id, base64_encode(text));
}

std::string request_json(const std::string& id, std::string_view extra = "") {
  return fmt::format(R"({{"type":"terminal_request","session_id":"{}"{}}})", id, extra);
}

// The processes whose parent is this test process and whose name is `name`.
int children_named(const std::string& name) {
  auto done = process::run(process::Command::captured("pgrep", {"-c", "-x", "-P", std::to_string(::getpid()), name}));
  if (!done.ok()) return -1;
  return std::atoi(done->out.c_str());
}

class TerminalTest : public ::testing::TestWithParam<std::string> {
 protected:
  void SetUp() override {
    if (!std::filesystem::exists(GetParam())) GTEST_SKIP() << GetParam() << " is not installed";
    // zsh asks a new user to set up its files when there are none.
    testing::write_file(home_ / ".zshrc", "PS1='$ '\n");
    f_.terminals->options.kill_grace = 300ms;
    f_.terminals->options.shell.sudo = (home_ / "sudo").string();
  }

  std::string closed_reason(const std::string& id) {
    for (const auto& c : f_.reports.of<agent::TerminalClosed>()) {
      if (c.session_id == id) return c.reason;
    }
    return "";
  }
  bool wait_closed(const std::string& id) {
    return f_.reports.wait_until([&](const auto&) { return !closed_reason(id).empty(); });
  }

  testing::TempDir home_;
  testing::ScopedEnv shell_{"SHELL", GetParam()};
  testing::ScopedEnv home_env_{"HOME", home_.path().string()};
  testing::ScopedEnv cwd_{"VIMO_TERMINAL_CWD", std::nullopt};
  testing::CommandContextFixture f_;
};

TEST_P(TerminalTest, RunsTheShellFollowsTheSizeReattachesAndClosesByOperator) {
  log::CapturedLog log("vimo_agent::run=info");
  ASSERT_TRUE(f_.handle(request_json("t1", R"(,"operator_name":"Ann","user":" Default ")")).ok());
  ASSERT_TRUE(f_.handle(input_json("t1", "echo h''i; stty size\n")).ok());
  EXPECT_TRUE(f_.reports.wait_for_terminal_text("t1", "hi")) << f_.reports.terminal_text("t1");
  EXPECT_TRUE(f_.reports.wait_for_terminal_text("t1", "24 80")) << f_.reports.terminal_text("t1");
  ASSERT_TRUE(f_.handle(R"({"type":"terminal_resize","session_id":"t1","cols":132,"rows":50})").ok());
  ASSERT_TRUE(f_.handle(input_json("t1", "stty size\n")).ok());
  EXPECT_TRUE(f_.reports.wait_for_terminal_text("t1", "50 132")) << f_.reports.terminal_text("t1");

  // A second request reattaches: no second shell.
  ASSERT_TRUE(f_.handle(request_json("t1", R"(,"user":"nobody")")).ok());
  const std::string shell_name = std::filesystem::path(GetParam()).filename();
  EXPECT_EQ(children_named(shell_name), 1);
  // Persistent mode records no operator name.
  EXPECT_TRUE(block(*f_.rt, take_all(f_.adhoc_state->operator_names)).empty());

  ASSERT_TRUE(f_.handle(R"({"type":"terminal_close","session_id":"t1"})").ok());
  ASSERT_TRUE(wait_closed("t1"));
  EXPECT_EQ(closed_reason("t1"), "closed by operator");
  // The line feed and end of file end the shell.
  EXPECT_TRUE(testing::eventually([&] { return children_named(shell_name) == 0; }));
  EXPECT_EQ(events(log), (std::vector<std::string>{
                             R"(INFO opening terminal session session_id="t1")",
                             R"(INFO reattaching console to existing terminal session session_id="t1")",
                             R"(INFO closing terminal session session_id="t1")",
                         }));
  // Nothing reaches the closed terminal; its id is unknown now.
  log::CapturedLog after("vimo_agent::run=debug");
  ASSERT_TRUE(f_.handle(input_json("t1", "x")).ok());
  EXPECT_EQ(events(after),
            std::vector<std::string>{R"(DEBUG terminal input for unknown session; ignoring session_id="t1")"});
}

TEST_P(TerminalTest, UserChangesKeepTheShellWhenTheyFailAndReplaceItWhenTheySucceed) {
  // A stand-in for sudo: the probe of "bob" succeeds and his shell is the requested one; any
  // other user is unknown.
  testing::write_executable(home_ / "sudo",
                            "#!/bin/sh\n"
                            "if [ \"$2\" != bob ]; then echo \"sudo: unknown user $2\" >&2; exit 1; fi\n"
                            "if [ \"$5\" = true ]; then exit 0; fi\n"
                            "export VIMO_AS=bob; exec \"$5\"\n");
  ASSERT_TRUE(f_.handle(request_json("t2")).ok());
  ASSERT_TRUE(f_.handle(R"({"type":"terminal_change_user","session_id":"t2","user":"DEFAULT"})").ok());
  ASSERT_TRUE(f_.handle(R"({"type":"terminal_change_user","session_id":"t2"})").ok());
  ASSERT_TRUE(f_.handle(R"({"type":"terminal_change_user","session_id":"t2","user":"x"})").ok());
  ASSERT_TRUE(f_.reports.wait_for_terminal_text("t2", "user change failed"));
  const std::string already = "\r\n\x1b[36m[already running as agent default]\x1b[0m\r\n";
  const std::string failed =
      "\r\n\x1b[36m[user change failed: user 'x' not available: sudo: unknown user x]\x1b[0m\r\n";
  // The notices come in order (the shell's own output may come between them).
  std::string text = f_.reports.terminal_text("t2");
  std::size_t at = 0;
  for (const std::string& notice : {already, already, failed}) {
    at = text.find(notice, at);
    ASSERT_NE(at, std::string::npos) << text;
    at += notice.size();
  }
  // The old shell still answers.
  ASSERT_TRUE(f_.handle(input_json("t2", "echo st''ill\n")).ok());
  EXPECT_TRUE(f_.reports.wait_for_terminal_text("t2", "still"));

  // A shell that ignores the hang-up is killed once the grace period has passed.
  ASSERT_TRUE(f_.handle(input_json("t2", "trap '' HUP; echo tr''apped\n")).ok());
  ASSERT_TRUE(f_.reports.wait_for_terminal_text("t2", "trapped"));
  log::CapturedLog log("vimo_agent::terminal=warn");
  const auto asked = std::chrono::steady_clock::now();
  ASSERT_TRUE(f_.handle(R"({"type":"terminal_change_user","session_id":"t2","user":" bob "})").ok());
  ASSERT_TRUE(f_.reports.wait_for_terminal_text("t2", "[switched to user: bob]"));
  EXPECT_GE(std::chrono::steady_clock::now() - asked, 300ms);
  EXPECT_EQ(events(log), std::vector<std::string>{"WARN terminal shell ignored kill signal; forcing termination"});
  ASSERT_TRUE(f_.handle(input_json("t2", "echo as-$VIMO_AS\n")).ok());
  EXPECT_TRUE(f_.reports.wait_for_terminal_text("t2", "as-bob"));
  ASSERT_TRUE(f_.handle(R"({"type":"terminal_change_user","session_id":"t2","user":"bob"})").ok());
  EXPECT_TRUE(f_.reports.wait_for_terminal_text("t2", "[already running as bob]"));
}

TEST_P(TerminalTest, InvalidInputIsDroppedWithAWarningAndTheTerminalStaysOpen) {
  ASSERT_TRUE(f_.handle(request_json("t3")).ok());
  log::CapturedLog log("vimo_agent::run=debug");
  // "echo no" without its padding, and text that is not Base64 at all.
  ASSERT_TRUE(f_.handle(R"({"type":"terminal_input","session_id":"t3","data_base64":"ZWNobyBubwo"})").ok());
  ASSERT_TRUE(f_.handle(R"({"type":"terminal_input","session_id":"t3","data_base64":"!!!!"})").ok());
  ASSERT_TRUE(f_.handle(R"({"type":"terminal_input","session_id":"t3","data_base64":""})").ok());
  ASSERT_TRUE(f_.handle(R"({"type":"terminal_resize","session_id":"nope","cols":1,"rows":1})").ok());
  ASSERT_TRUE(f_.handle(R"({"type":"terminal_change_user","session_id":"nope"})").ok());
  const auto lines = events(log);
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ(lines[0].rfind(R"(WARN invalid base64 in terminal input session_id="t3" error=)", 0), 0u) << lines[0];
  EXPECT_EQ(lines[1].rfind(R"(WARN invalid base64 in terminal input session_id="t3" error=)", 0), 0u) << lines[1];
  EXPECT_EQ(lines[2], R"(INFO changing terminal session user session_id="nope")");
  EXPECT_EQ(lines[3], R"(DEBUG change-user for unknown terminal session; ignoring session_id="nope")");
  ASSERT_TRUE(f_.handle(input_json("t3", "echo o''k\n")).ok());
  ASSERT_TRUE(f_.reports.wait_for_terminal_text("t3", "ok"));
  EXPECT_EQ(f_.reports.terminal_text("t3").find("no\r\n"), std::string::npos);
}

TEST_P(TerminalTest, ADroppedRegistryEndsTheShell) {
  ASSERT_TRUE(f_.handle(request_json("t4")).ok());
  ASSERT_TRUE(f_.handle(input_json("t4", "echo $$\n")).ok());
  ASSERT_TRUE(f_.reports.wait_for_terminal_text("t4", "\n"));
  const std::string shell_name = std::filesystem::path(GetParam()).filename();
  ASSERT_EQ(children_named(shell_name), 1);
  // The server session goes: its registry and with it every command queue.
  block(*f_.rt, take_all(f_.terminals->sessions));
  ASSERT_TRUE(wait_closed("t4"));
  EXPECT_EQ(closed_reason("t4"), "closed by operator");
  EXPECT_TRUE(testing::eventually([&] { return children_named(shell_name) == 0; }));
}

TEST_P(TerminalTest, AShellThatOutlivesItsCloseIsEnded) {
  ASSERT_TRUE(f_.handle(request_json("t6")).ok());
  ASSERT_TRUE(f_.handle(input_json("t6", "set -o ignoreeof; trap '' HUP; echo st''ays\n")).ok());
  ASSERT_TRUE(f_.reports.wait_for_terminal_text("t6", "stays"));
  const std::string shell_name = std::filesystem::path(GetParam()).filename();
  log::CapturedLog log("vimo_agent::terminal=warn");
  ASSERT_TRUE(f_.handle(R"({"type":"terminal_close","session_id":"t6"})").ok());
  ASSERT_TRUE(wait_closed("t6"));
  EXPECT_TRUE(testing::eventually([&] { return children_named(shell_name) == 0; }));
  EXPECT_EQ(events(log), std::vector<std::string>{"WARN terminal shell ignored kill signal; forcing termination"});
}

// The warning about refused input, as the terminal's arm logs it.
std::string refused_line(const std::string& id, std::size_t bytes) {
  return fmt::format(R"(WARN terminal is not taking input; input refused session_id="{}" bytes={})", id, bytes);
}

TEST_P(TerminalTest, AProgramThatNeverReadsCostsOnlyItsOwnInput) {
  f_.terminals->options.input_bound = 64 * 1024;
  ASSERT_TRUE(f_.handle(request_json("t7")).ok());
  ASSERT_TRUE(f_.handle(request_json("t8")).ok());
  ASSERT_TRUE(f_.handle(input_json("t7", "echo rea''dy; exec sleep 1000\n")).ok());
  ASSERT_TRUE(f_.reports.wait_for_terminal_text("t7", "ready"));
  log::CapturedLog log("vimo_agent::run=warn");
  // Pastes of complete lines that nothing reads: the terminal's buffer and then its inbox fill.
  std::string paste;
  while (paste.size() < 4096) paste += "secret-paste-line\n";
  auto slowest = std::chrono::steady_clock::duration::zero();
  for (int i = 0; i < 200; ++i) {
    const auto t0 = std::chrono::steady_clock::now();
    ASSERT_TRUE(f_.handle(input_json("t7", paste)).ok());
    slowest = std::max(slowest, std::chrono::steady_clock::now() - t0);
  }
  // The session's handling never waits for the terminal.
  EXPECT_LT(slowest, 2s);
  // The other terminal is unaffected.
  ASSERT_TRUE(f_.handle(input_json("t8", "echo fi''ne\n")).ok());
  EXPECT_TRUE(f_.reports.wait_for_terminal_text("t8", "fine"));
  // The first input past the bound is warned about, without its text; every later one is refused
  // with it, within the warning's period.
  EXPECT_EQ(events(log), std::vector<std::string>{refused_line("t7", paste.size())});
}

TEST_P(TerminalTest, NothingIsTypedAfterARefusedInputUntilThePendingInputHasDrained) {
  f_.terminals->options.input_bound = 32 * 1024;
  ASSERT_TRUE(f_.handle(request_json("t11")).ok());
  // A program that takes nothing until it is told to, and then everything, byte for byte.
  ASSERT_TRUE(f_.handle(input_json("t11",
                                   "stty -icanon -echo min 1; echo rea''dy; "
                                   "while [ ! -e go ]; do sleep 0.05; done; exec cat > got.txt\n"))
                  .ok());
  ASSERT_TRUE(f_.reports.wait_for_terminal_text("t11", "ready"));
  log::CapturedLog log("vimo_agent::run=warn");
  std::string paste;
  for (int line = 0; paste.size() < 4096; ++line) paste += fmt::format("paste-line-{:04}\n", line);
  std::size_t accepted = 0;
  // Pastes until one is refused: the one warned about.
  while (events(log).empty()) {
    ASSERT_LT(accepted, 1000u) << "no input was refused";
    ASSERT_TRUE(f_.handle(input_json("t11", paste)).ok());
    if (events(log).empty()) ++accepted;
  }
  EXPECT_EQ(events(log), std::vector<std::string>{refused_line("t11", paste.size())});
  // Input after the refusal is refused too, however small, while the pending input stays.
  ASSERT_TRUE(f_.handle(input_json("t11", "REFUSED\n")).ok());
  testing::write_file(home_.path() / "go", "");
  // Once the program has taken everything pending, input is typed again.
  const auto got = home_.path() / "got.txt";
  const std::string typed = [&] {
    std::string all;
    for (std::size_t i = 0; i < accepted; ++i) all += paste;
    return all;
  }();
  ASSERT_TRUE(testing::eventually(
      [&] { return std::filesystem::exists(got) && std::filesystem::file_size(got) >= typed.size(); }, 30s));
  int marker = 0;
  ASSERT_TRUE(testing::eventually([&] {
    if (testing::read_file(got).find("after-") != std::string::npos) return true;
    (void)f_.handle(input_json("t11", fmt::format("after-{}\n", marker++)));
    return false;
  }));
  const std::string text = testing::read_file(got);
  EXPECT_EQ(text.substr(0, typed.size()), typed);
  EXPECT_EQ(text.find("REFUSED"), std::string::npos);
  // What follows is the markers typed since, in order, with none missing between them.
  const std::string rest = text.substr(typed.size());
  ASSERT_EQ(rest.rfind("after-", 0), 0u) << rest;
  int first = std::stoi(rest.substr(6));
  std::string expected;
  for (int i = first; expected.size() < rest.size(); ++i) expected += fmt::format("after-{}\n", i);
  EXPECT_EQ(rest, expected.substr(0, rest.size()));
}

TEST_P(TerminalTest, ACloseEndsAProgramThatNeverReadsOnceItsGraceHasPassed) {
  f_.terminals->options.close_grace = 300ms;
  f_.terminals->options.input_bound = 64 * 1024;
  ASSERT_TRUE(f_.handle(request_json("t9")).ok());
  ASSERT_TRUE(f_.handle(input_json("t9", "echo rea''dy; exec sleep 1000\n")).ok());
  ASSERT_TRUE(f_.reports.wait_for_terminal_text("t9", "ready"));
  ASSERT_TRUE(testing::eventually([] { return children_named("sleep") == 1; }));
  // Pastes of whole lines that nothing reads, until the terminal and then its inbox are full and
  // further input is refused: the terminal's write is pending.
  log::CapturedLog log("vimo_agent::run=warn");
  std::string paste;
  while (paste.size() < 4096) paste += "never-read-line\n";
  ASSERT_TRUE(testing::eventually([&] {
    if (!f_.handle(input_json("t9", paste)).ok()) return false;
    return !events(log).empty();
  }));
  // A resize behind it is still taken.
  ASSERT_TRUE(f_.handle(R"({"type":"terminal_resize","session_id":"t9","cols":100,"rows":30})").ok());

  const auto asked = std::chrono::steady_clock::now();
  ASSERT_TRUE(f_.handle(R"({"type":"terminal_close","session_id":"t9"})").ok());
  ASSERT_TRUE(wait_closed("t9"));
  // What was typed had its grace.
  EXPECT_GE(std::chrono::steady_clock::now() - asked, 300ms);
  EXPECT_EQ(closed_reason("t9"), "closed by operator");
  EXPECT_TRUE(testing::eventually([] { return children_named("sleep") == 0; }));
}

TEST_P(TerminalTest, WhatIsTypedJustBeforeACloseStillReachesTheShell) {
  // Time for the shell to run what it was typed before the close's end ends it.
  f_.terminals->options.kill_grace = 5s;
  ASSERT_TRUE(f_.handle(request_json("t10")).ok());
  ASSERT_TRUE(f_.handle(input_json("t10", "echo typed > before-close.txt\n")).ok());
  ASSERT_TRUE(f_.handle(R"({"type":"terminal_close","session_id":"t10"})").ok());
  ASSERT_TRUE(wait_closed("t10"));
  const auto file = home_.path() / "before-close.txt";
  EXPECT_TRUE(
      testing::eventually([&] { return std::filesystem::exists(file) && testing::read_file(file) == "typed\n"; }));
}

// How often the calling thread has gone to sleep so far.
long sleeps_of_this_thread() {
  rusage usage{};
  ::getrusage(RUSAGE_THREAD, &usage);
  return usage.ru_nvcsw;
}

// The shells these tests talk to run in sessions of their own; on cores that are all busy, a
// waiting test thread that woke every 2 ms kept them off the processor for seconds at a time, so
// the collector's wait for their output looks at the queue no more often than `eventually` does.
TEST(TerminalReportWait, LooksAtTheQueueAsRarelyAsEventuallyDoes) {
  struct Case {
    const char* name;
    // When a report is queued after the wait began; none: nothing comes.
    std::optional<std::chrono::milliseconds> report_after;
    bool found;
  };
  for (const Case c : {Case{"nothing comes", std::nullopt, false}, Case{"a report comes", 300ms, true}}) {
    SCOPED_TRACE(c.name);
    testing::ReportCollector reports;
    AgentSender tx = reports.sender();
    std::thread later;
    if (c.report_after) {
      later = std::thread([tx, after = *c.report_after]() mutable {
        std::this_thread::sleep_for(after);
        (void)tx.try_send(terminal_notice_output("dev", "t", "late"));
      });
    }
    const long before = sleeps_of_this_thread();
    const bool found = reports.wait_for_terminal_text("t", "late", c.report_after ? 30s : 500ms);
    const long woken = sleeps_of_this_thread() - before;
    if (later.joinable()) later.join();
    EXPECT_EQ(found, c.found);
    // A look every 20 ms wakes the thread about 25 times in this time, one every 2 ms about 250.
    EXPECT_LT(woken, 60) << "the waiting thread woke " << woken << " times";
  }
}

INSTANTIATE_TEST_SUITE_P(Shells, TerminalTest, ::testing::Values("/bin/bash", "/bin/zsh"),
                         [](const auto& info) { return std::filesystem::path(info.param).filename().string(); });

TEST(TerminalStart, AShellThatCannotStartIsReportedWithTheWholeReasonAndLeavesNoEntry) {
  testing::ScopedEnv shell("SHELL", "/nonexistent/shell");
  testing::CommandContextFixture f(true);
  log::CapturedLog log("vimo_agent::run=info");
  ASSERT_TRUE(f.handle(request_json("t5", R"(,"operator_name":"Ann")")).ok());
  f.reports.drain();
  auto closed = f.reports.of<agent::TerminalClosed>();
  ASSERT_EQ(closed.size(), 1u);
  EXPECT_EQ(closed[0].reason,
            "failed to start shell: starting /nonexistent/shell: No such file or directory (os error 2)");
  EXPECT_EQ(closed[0].device_id, "dev-42");
  EXPECT_TRUE(block(*f.rt, f.terminals->sessions.lock())->empty());
  // In ad-hoc mode the operator is recorded, and closing clears the banner's session.
  auto names = block(*f.rt, take_all(f.adhoc_state->operator_names));
  EXPECT_EQ(names["t5"], std::optional<std::string>("Ann"));
  ASSERT_TRUE(f.handle(R"({"type":"terminal_close","session_id":"t5"})").ok());
  EXPECT_EQ(f.banner->banner_log, std::vector<std::string>{"clear t5"});
  EXPECT_EQ(events(log).at(1),
            R"(WARN failed to spawn terminal session session_id="t5" error=starting /nonexistent/shell: )"
            R"(No such file or directory (os error 2))");
}

}  // namespace
}  // namespace vimo
