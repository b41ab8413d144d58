#include "src/admin/terminal_pty.h"

#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#ifdef __linux__
#include <linux/close_range.h>
#endif
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "src/platform/child_exit.h"
#include "src/platform/pipe.h"

namespace vimo {
namespace {

pid_t wait_pid(pid_t pid, int options) {
  for (;;) {
    int status = 0;
    pid_t r = ::waitpid(pid, &status, options);
    if (r >= 0 || errno != EINTR) return r;
  }
}

// The program's path: as given when it holds a slash, else the first executable match on PATH.
std::optional<std::string> resolve_program(const std::string& program) {
  if (program.find('/') != std::string::npos) return program;
  const char* path = std::getenv("PATH");
  std::string_view rest = path != nullptr ? path : "/usr/bin:/bin";
  while (true) {
    auto colon = rest.find(':');
    std::string dir(rest.substr(0, colon));
    std::string candidate = (dir.empty() ? std::string(".") : dir) + "/" + program;
    if (::access(candidate.c_str(), X_OK) == 0) return candidate;
    if (colon == std::string_view::npos) return std::nullopt;
    rest.remove_prefix(colon + 1);
  }
}

// In the child, between fork and exec: only async-signal-safe calls. On failure the errno goes
// to the parent through `report`.
[[noreturn]] void exec_on_terminal(int terminal, int report, const char* path, char* const* argv, char* const* envp,
                                   const char* cwd) {
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  for (int sig = 1; sig < NSIG; ++sig) ::signal(sig, SIG_DFL);
  int err = 0;
  if (::setsid() < 0 || ::ioctl(terminal, TIOCSCTTY, 0) < 0) err = errno;
  for (int fd = 0; err == 0 && fd < 3; ++fd) {
    if (::dup2(terminal, fd) < 0) err = errno;
  }
  if (err == 0 && terminal > 2) ::close(terminal);
    // Nothing of the agent's but the terminal reaches the shell (the report pipe closes on exec).
#ifdef __linux__
  ::close_range(3, ~0U, CLOSE_RANGE_CLOEXEC);
#endif
  if (err == 0 && ::chdir(cwd) < 0) err = errno;
  if (err == 0) {
    ::execve(path, argv, envp);
    err = errno;
  }
  (void)!::write(report, &err, sizeof err);
  ::_exit(127);
}

}  // namespace

Result<PtyPair> open_pty(std::uint16_t rows, std::uint16_t cols) {
  UniqueFd master(::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC));
  if (!master) return AgentError::from_errno(errno).context("opening a pseudo-terminal");
  if (::grantpt(master.get()) != 0 || ::unlockpt(master.get()) != 0) {
    return AgentError::from_errno(errno).context("opening a pseudo-terminal");
  }
  char name[128];
  if (int rc = ::ptsname_r(master.get(), name, sizeof name); rc != 0) {
    return AgentError::from_errno(rc).context("opening a pseudo-terminal");
  }
  UniqueFd terminal(::open(name, O_RDWR | O_NOCTTY | O_CLOEXEC));
  if (!terminal) return AgentError::from_errno(errno).context("opening the terminal side of a pseudo-terminal");
  VIMO_CHECK(resize_pty(master.get(), rows, cols));
  return PtyPair{std::move(master), std::move(terminal)};
}

Status resize_pty(int master, std::uint16_t rows, std::uint16_t cols) {
  winsize size{};
  size.ws_row = rows;
  size.ws_col = cols;
  if (::ioctl(master, TIOCSWINSZ, &size) != 0) return AgentError::from_errno(errno);
  return {};
}

PtyChild& PtyChild::operator=(PtyChild&& other) noexcept {
  if (this != &other) {
    PtyChild old(std::exchange(pid_, std::exchange(other.pid_, -1)));
  }
  return *this;
}

PtyChild::~PtyChild() {
  if (pid_ > 0) {
    ::kill(pid_, SIGKILL);
    wait_pid(pid_, 0);
  }
}

Status PtyChild::signal(int sig) {
  if (pid_ <= 0) return error_from_message("the shell was already reaped");
  if (::kill(pid_, sig) != 0) return AgentError::from_errno(errno);
  return {};
}

bool PtyChild::try_reap() {
  if (pid_ <= 0) return true;
  pid_t r = wait_pid(pid_, WNOHANG);
  if (r == 0) return false;
  pid_ = -1;
  return true;
}

bool PtyChild::reap_within(std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  // The thread sleeps on the shell's exit descriptor rather than polling.
  auto watch = platform::watch_child_exit(pid_);
  while (!try_reap()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    if (!watch.ok()) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
      continue;
    }
    (void)platform::wait_child_exit_until(*watch, deadline);
  }
  return true;
}

Result<PtyChild> spawn_on_pty(int terminal, const ShellCommand& command) {
  auto path = resolve_program(command.program);
  if (!path) return AgentError::from_errno(ENOENT).context(fmt::format("starting {}", command.program));
  // Everything the child needs is made before the fork.
  std::vector<std::string> argv_strings;
  argv_strings.push_back(command.program);
  argv_strings.insert(argv_strings.end(), command.args.begin(), command.args.end());
  std::vector<char*> argv;
  for (auto& s : argv_strings) argv.push_back(s.data());
  argv.push_back(nullptr);
  std::vector<std::string> env_strings = command.env;
  std::vector<char*> envp;
  for (auto& s : env_strings) envp.push_back(s.data());
  envp.push_back(nullptr);
  const std::string cwd = command.cwd.string();

  VIMO_TRY(Pipe report, make_pipe());
  pid_t pid = ::fork();
  if (pid < 0) return AgentError::from_errno(errno).context(fmt::format("starting {}", command.program));
  if (pid == 0) exec_on_terminal(terminal, report.write.get(), path->c_str(), argv.data(), envp.data(), cwd.c_str());
  PtyChild child(pid);
  report.write.reset();
  int err = 0;
  ssize_t n;
  do {
    n = ::read(report.read.get(), &err, sizeof err);
  } while (n < 0 && errno == EINTR);
  if (n == static_cast<ssize_t>(sizeof err)) {
    // The child ends at once; reap it here.
    child.reap_within(std::chrono::seconds(5));
    return AgentError::from_errno(err).context(fmt::format("starting {}", command.program));
  }
  return child;
}

}  // namespace vimo
