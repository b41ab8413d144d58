// The entry point of every test program: runs the tests with a watchdog (see test_deadline.h).
//
// The watchdog is a thread of its own that a test listener arms at the start of each test (and of
// each suite's set-up and of the program's end). When the armed deadline passes, it prints the test's
// name as a failure, has gdb print the backtrace of every thread of the program (or, without a
// working gdb, lets every thread print its own backtrace from a signal handler), and ends the
// program with status 1. The program does not go on with its other tests: the hung test still holds
// its threads, locks and files.
#include <execinfo.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/test_deadline.h"

extern char** environ;

namespace vimo::testing {

namespace {

using Clock = std::chrono::steady_clock;

std::map<std::string, std::chrono::seconds>& suite_deadlines() {
  static std::map<std::string, std::chrono::seconds> table;
  return table;
}

// A positive number from the environment, or nothing.
std::optional<double> env_number(const char* name) {
  const char* text = std::getenv(name);
  if (text == nullptr || *text == '\0') return std::nullopt;
  char* end = nullptr;
  const double value = std::strtod(text, &end);
  if (end == text || *end != '\0' || !(value > 0)) {
    std::fprintf(stderr, "test deadline: ignoring %s=%s (not a positive number)\n", name, text);
    return std::nullopt;
  }
  return value;
}

// What the watchdog watches: one phase of the run with its deadline.
struct Armed {
  std::string what;  // "Suite.Test", "Suite (set-up)", ...
  std::string file;
  int line = 0;
  std::chrono::milliseconds budget{};
  Clock::time_point deadline{};
};

// Writes all of `text` to stderr (unbuffered, so that it comes out in order with gdb's output).
void say(const std::string& text) {
  const char* p = text.data();
  std::size_t left = text.size();
  while (left > 0) {
    const ssize_t n = ::write(STDERR_FILENO, p, left);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    p += n;
    left -= static_cast<std::size_t>(n);
  }
}

// --- The stacks of every thread ---------------------------------------------------------------

// Runs gdb against this process; true when it ran to its end within its own limit.
bool print_stacks_with_gdb() {
  const char* candidates[] = {"/usr/bin/gdb", "/usr/local/bin/gdb", "/bin/gdb"};
  const char* gdb = nullptr;
  for (const char* c : candidates)
    if (::access(c, X_OK) == 0) {
      gdb = c;
      break;
    }
  if (gdb == nullptr) return false;
  // Whatever ptrace policy is in force, this process lets its debugger in.
  (void)::prctl(PR_SET_PTRACER, PR_SET_PTRACER_ANY, 0, 0, 0);
  const std::string pid = std::to_string(::getpid());
  std::vector<std::string> args = {gdb,
                                   "--batch",
                                   "-nx",
                                   "-iex",
                                   "set debuginfod enabled off",
                                   "-ex",
                                   "set pagination off",
                                   "-ex",
                                   "set print frame-arguments none",
                                   "-ex",
                                   "thread apply all bt",
                                   "-p",
                                   pid};
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // gdb's report goes where the test output goes; it reads nothing.
  posix_spawn_file_actions_adddup2(&actions, STDERR_FILENO, STDOUT_FILENO);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  pid_t child = -1;
  const int spawned = ::posix_spawn(&child, gdb, &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (spawned != 0) return false;
  // gdb reads the program's symbols first, which takes a while for a sanitizer build.
  const auto limit = Clock::now() + std::chrono::seconds(90);
  int status = 0;
  while (true) {
    const pid_t done = ::waitpid(child, &status, WNOHANG);
    if (done == child) break;
    if (done < 0 && errno != EINTR) return false;
    if (Clock::now() > limit) {
      say("test deadline: gdb did not finish within 90 s; stopping it\n");
      ::kill(child, SIGKILL);
      ::waitpid(child, &status, 0);
      return false;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// The fallback: each thread prints its own frames from a signal handler (glibc's unwinder, without
// symbol names for static functions; addr2line turns the addresses into lines).
int stack_signal() { return SIGRTMIN + 3; }
std::atomic<int> g_stacks_printed{0};

void print_own_stack(int) {
  void* frames[64];
  const int n = ::backtrace(frames, 64);
  char head[64];
  const int len = std::snprintf(head, sizeof head, "--- thread %ld ---\n", static_cast<long>(::syscall(SYS_gettid)));
  if (len > 0) (void)!::write(STDERR_FILENO, head, static_cast<std::size_t>(len));
  ::backtrace_symbols_fd(frames, n, STDERR_FILENO);
  g_stacks_printed.fetch_add(1);
}

void print_stacks_from_signals() {
  struct sigaction action {};
  action.sa_handler = print_own_stack;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  ::sigaction(stack_signal(), &action, nullptr);
  const long self = ::syscall(SYS_gettid);
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/task", ec)) {
    const long tid = std::strtol(entry.path().filename().c_str(), nullptr, 10);
    if (tid <= 0 || tid == self) continue;
    const int before = g_stacks_printed.load();
    if (::syscall(SYS_tgkill, ::getpid(), tid, stack_signal()) != 0) continue;
    // One at a time, so that the threads' lines do not mix; a thread that cannot run its handler
    // (blocked signals) is passed over after a while.
    const auto until = Clock::now() + std::chrono::seconds(2);
    while (g_stacks_printed.load() == before && Clock::now() < until)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

// --- The watchdog -----------------------------------------------------------------------------

class Watchdog {
 public:
  Watchdog() : thread_([this] { watch(); }) {}
  ~Watchdog() {
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
    }
    changed_.notify_all();
    thread_.join();
  }

  void arm(std::string what, const char* file, int line, std::chrono::milliseconds budget) {
    {
      std::lock_guard lock(mutex_);
      armed_ = Armed{std::move(what), file ? file : "", line, budget, Clock::now() + budget};
    }
    changed_.notify_all();
  }

 private:
  void watch() {
    std::unique_lock lock(mutex_);
    while (!stopping_) {
      if (!armed_) {
        changed_.wait(lock);
        continue;
      }
      const auto deadline = armed_->deadline;
      if (changed_.wait_until(lock, deadline) == std::cv_status::timeout && armed_ && armed_->deadline == deadline &&
          Clock::now() >= deadline) {
        const Armed expired = *armed_;
        lock.unlock();
        expire(expired);  // does not return
      }
    }
  }

  [[noreturn]] static void expire(const Armed& a) {
    std::fflush(stdout);
    const auto secs = std::chrono::duration<double>(a.budget).count();
    char budget[32];
    std::snprintf(budget, sizeof budget, "%g s", secs);
    std::string head = "\n[ DEADLINE ] " + a.what + " did not end within " + budget + "\n";
    if (!a.file.empty()) head += a.file + ":" + std::to_string(a.line) + ": Failure\n";
    head += a.what + " ran past its deadline of " + budget +
            " (set one for its suite with VIMO_TEST_SUITE_DEADLINE, or scale all with "
            "VIMO_TEST_DEADLINE_SCALE); the stacks of every thread follow.\n";
    say(head);
    if (!print_stacks_with_gdb()) {
      say("test deadline: no stacks from gdb; each thread prints its own\n");
      print_stacks_from_signals();
    }
    say("[  FAILED  ] " + a.what + " (deadline of " + budget + " passed)\n");
    std::_Exit(1);
  }

  std::mutex mutex_;
  std::condition_variable changed_;
  std::optional<Armed> armed_;
  bool stopping_ = false;
  std::thread thread_;
};

// Arms the watchdog for each phase of the run.
class DeadlineListener : public ::testing::EmptyTestEventListener {
 public:
  explicit DeadlineListener(Watchdog& dog) : dog_(dog) {}

  void OnTestSuiteStart(const ::testing::TestSuite& suite) override {
    dog_.arm(std::string(suite.name()) + " (the suite's set-up)", nullptr, 0, suite_deadline(suite.name()));
  }
  void OnTestStart(const ::testing::TestInfo& test) override {
    dog_.arm(std::string(test.test_suite_name()) + "." + test.name(), test.file(), test.line(),
             suite_deadline(test.test_suite_name()));
  }
  void OnTestEnd(const ::testing::TestInfo& test) override {
    dog_.arm(std::string(test.test_suite_name()) + " (after " + test.name() + ")", nullptr, 0,
             suite_deadline(test.test_suite_name()));
  }
  void OnTestProgramEnd(const ::testing::UnitTest&) override {
    dog_.arm("the test program's end", nullptr, 0, suite_deadline(""));
  }

 private:
  Watchdog& dog_;
};

}  // namespace

bool set_suite_deadline(const std::string& suite, std::chrono::seconds deadline) {
  suite_deadlines()[suite] = deadline;
  return true;
}

std::chrono::milliseconds suite_deadline(const std::string& suite) {
  static const double default_secs =
      env_number("VIMO_TEST_DEADLINE_SECS").value_or(static_cast<double>(kDefaultTestDeadline.count()));
  static const double scale = env_number("VIMO_TEST_DEADLINE_SCALE").value_or(1.0);
  double secs = default_secs;
  const auto& table = suite_deadlines();
  // "Prefix/Suite" (parameterized) and "Suite/0" (typed) find the entry of "Suite" too.
  std::vector<std::string> names = {suite};
  if (auto slash = suite.rfind('/'); slash != std::string::npos) names.push_back(suite.substr(slash + 1));
  if (auto slash = suite.find('/'); slash != std::string::npos) names.push_back(suite.substr(0, slash));
  for (const auto& name : names)
    if (auto it = table.find(name); it != table.end()) {
      secs = static_cast<double>(it->second.count());
      break;
    }
  return std::chrono::milliseconds(static_cast<std::int64_t>(secs * scale * 1000));
}

}  // namespace vimo::testing

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  vimo::testing::Watchdog dog;
  ::testing::UnitTest::GetInstance()->listeners().Append(new vimo::testing::DeadlineListener(dog));
  return RUN_ALL_TESTS();
}
