#include "src/logging/crashlog.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "src/logging/logging.h"

#include "tests/support/build_paths.h"
#include "tests/support/eventually.h"

namespace vimo {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

TEST(Crashlog, PayloadTexts) {
  EXPECT_EQ(panic_payload_text(std::make_exception_ptr("static text")), "static text");
  EXPECT_EQ(panic_payload_text(std::make_exception_ptr(std::string("owned text"))), "owned text");
  EXPECT_EQ(panic_payload_text(std::make_exception_ptr(42)), "non-string panic payload");
  EXPECT_EQ(panic_payload_text(std::make_exception_ptr(std::runtime_error("what text"))), "what text");
  EXPECT_EQ(panic_payload_text(nullptr), "non-string panic payload");
}

TEST(Crashlog, PanicCarriesItsLocation) {
  std::exception_ptr caught;
  try {
    panic("index 7 out of range");
  } catch (...) {
    caught = std::current_exception();
  }
  auto info = panic_info_of(caught);
  EXPECT_THAT(info.location, ::testing::MatchesRegex(".*crashlog_test\\.cpp:[0-9]+:[0-9]+"));
  EXPECT_EQ(info.message, "index 7 out of range");
  EXPECT_EQ(info.text(), "panicked at " + info.location + ": index 7 out of range");
  EXPECT_EQ(panic_payload_text(caught), "index 7 out of range");
}

TEST(Crashlog, FatalSignalLinesHaveTheirExactLengths) {
  const std::tuple<int, const char*, size_t> cases[] = {
      {SIGSEGV, "vimo-agent: fatal signal SIGSEGV (segmentation fault)\n", 54},
      {SIGBUS, "vimo-agent: fatal signal SIGBUS\n", 32},
      {SIGILL, "vimo-agent: fatal signal SIGILL\n", 32},
      {SIGFPE, "vimo-agent: fatal signal SIGFPE\n", 32},
      {SIGABRT, "vimo-agent: fatal signal SIGABRT (abort)\n", 41},
      {SIGUSR1, "vimo-agent: fatal signal\n", 25},
  };
  for (auto [sig, line, size] : cases) {
    EXPECT_EQ(fatal_signal_line(sig), line);
    EXPECT_EQ(fatal_signal_line(sig).size(), size);
  }
}

// The hook installed by the crash handlers, run in a child so this process keeps its own.
TEST(CrashlogDeathTest, PanicHookLogsThenRunsThePreviousReport) {
  ::testing::FLAGS_gtest_death_test_style = "threadsafe";
  EXPECT_EXIT(
      {
        log::CapturedLog log("error");
        set_panic_hook_for_test(
            [](const PanicInfo& info) { std::fprintf(stderr, "previous hook: %s\n", info.message.c_str()); });
        install_crash_handlers();
        panic_hook(PanicInfo{"src/x.cpp:1:2", "bad state 3"});
        for (const auto& l : log.lines()) std::fprintf(stderr, "log: %s\n", l.c_str());
        std::fflush(stderr);
        std::_Exit(0);
      },
      ::testing::ExitedWithCode(0),
      "previous hook: bad state 3\n"
      "log: [^\n]*ERROR process panicked panic=panicked at src/x.cpp:1:2: bad state 3\n");
}

TEST(CrashlogDeathTest, TerminateLogsThePanicThenDiesOfSigabrt) {
  ::testing::FLAGS_gtest_death_test_style = "threadsafe";
  EXPECT_EXIT(
      {
        log::SubscriberOptions o;
        o.filter = "error";
        o.colour = false;
        o.output = [](std::string_view line) {
          std::fprintf(stderr, "log: %.*s", static_cast<int>(line.size()), line.data());
        };
        log::ScopedSubscriber guard(std::move(o));
        install_crash_handlers();
        std::thread([] { throw std::runtime_error("worker gave up"); }).join();
      },
      ::testing::KilledBySignal(SIGABRT),
      "log: [^\n]*ERROR process panicked panic=worker gave up\n"
      "(.|\n)*vimo-agent: fatal signal SIGABRT \\(abort\\)\n");
}

// ---- the agent itself, killed by a fatal signal ----

struct Killed {
  int signal = 0;
  std::string err;
};

// Starts `vimo-agent version` with a full standard-output pipe, so it blocks in its first write
// after start-up (crash handlers installed), then sends `sig`.
Killed kill_blocked_agent(int sig) {
  int out[2], err[2];
  EXPECT_EQ(::pipe2(out, O_CLOEXEC | O_NONBLOCK), 0);
  EXPECT_EQ(::pipe2(err, O_CLOEXEC), 0);
  char fill[4096] = {};
  while (::write(out[1], fill, sizeof fill) > 0) {
  }
  ::fcntl(out[1], F_SETFL, 0);
  pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(out[1], 1);
    ::dup2(err[1], 2);
    const char* argv[] = {vimo::testing::agent_binary(), "version", nullptr};
    ::execv(argv[0], const_cast<char**>(argv));
    ::_exit(127);
  }
  ::close(err[1]);
  // Wait until the main thread sits in write(1, ...).
  EXPECT_TRUE(vimo::testing::eventually(
      [&] {
        std::ifstream syscall("/proc/" + std::to_string(pid) + "/syscall");
        std::string nr, fd;
        syscall >> nr >> fd;
        return nr == "1" && fd == "0x1";
      },
      std::chrono::seconds(30), std::chrono::milliseconds(5)))
      << "the agent never blocked in its first write";
  ::kill(pid, sig);
  Killed k;
  char buf[4096];
  ssize_t n;
  while ((n = ::read(err[0], buf, sizeof buf)) > 0) k.err.append(buf, static_cast<size_t>(n));
  int status = 0;
  ::waitpid(pid, &status, 0);
  k.signal = WIFSIGNALED(status) ? WTERMSIG(status) : 0;
  ::close(err[0]);
  ::close(out[0]);
  ::close(out[1]);
  return k;
}

TEST(CrashlogAgent, FatalSignalsWriteTheirLineAndEndTheProcessBySignal) {
  const std::pair<int, const char*> cases[] = {
      {SIGSEGV, "vimo-agent: fatal signal SIGSEGV (segmentation fault)\n"},
      {SIGABRT, "vimo-agent: fatal signal SIGABRT (abort)\n"},
      {SIGTERM, ""},  // not a fatal signal of ours: no line
  };
  for (auto [sig, line] : cases) {
    Killed k = kill_blocked_agent(sig);
    EXPECT_EQ(k.signal, sig);
    EXPECT_EQ(k.err, line);
  }
}

}  // namespace
}  // namespace vimo
