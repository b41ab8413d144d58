#include "src/platform/process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <memory>
#include <mutex>
#include <set>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "src/base/async_queue.h"
#include "src/base/async_sync.h"
#include "src/base/run_on.h"
#include "src/base/unique_fd.h"
#include "src/base/utf8_lossy.h"
#include "src/platform/child_exit.h"
#include "src/platform/pipe.h"
#include "src/platform/spawn_descriptors.h"

extern char** environ;

namespace vimo::process {
namespace {

std::vector<std::string> child_environment(const Command& command) {
  std::set<std::string> touched;
  for (const auto& [name, value] : command.env) touched.insert(name);
  std::vector<std::string> out;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
    std::string_view entry(*e);
    auto name = entry.substr(0, entry.find('='));
    if (touched.count(std::string(name)) == 0) out.emplace_back(entry);
  }
  for (const auto& [name, value] : command.env) {
    if (value) out.push_back(name + "=" + *value);
  }
  return out;
}

void set_nonblocking(int fd) {
  int flags = ::fcntl(fd, F_GETFL);
  if (flags >= 0) ::fcntl(fd, F_SETFL, flags | O_NONBLOCK);
}

pid_t wait_for(pid_t pid, int* status) {
  for (;;) {
    pid_t r = ::waitpid(pid, status, 0);
    if (r >= 0 || errno != EINTR) return r;
  }
}

// Waits for the child until the deadline: its pid once reaped, 0 when it still runs, -1 on error.
// The thread sleeps in poll(2) on the child's exit descriptor meanwhile.
pid_t wait_until(pid_t pid, int* status, std::chrono::steady_clock::time_point deadline) {
  auto watch = platform::watch_child_exit(pid);
  for (;;) {
    pid_t r = ::waitpid(pid, status, WNOHANG);
    if (r != 0 && !(r < 0 && errno == EINTR)) return r;
    if (r == 0 && std::chrono::steady_clock::now() >= deadline) return 0;
    if (!watch.ok()) {
      errno = watch.error().code().value() != 0 ? watch.error().code().value() : ECHILD;
      return -1;
    }
    auto ended = platform::wait_child_exit_until(*watch, deadline);
    if (!ended.ok()) {
      errno = ended.error().code().value() != 0 ? ended.error().code().value() : EIO;
      return -1;
    }
  }
}

// A child left running is reaped by a thread of its own once it ends, so it leaves no zombie. The
// thread also reads and drops what the child still writes to the pipes it was given, so that it
// is not ended by a closed pipe.
void reap_in_background(pid_t pid, UniqueFd out = {}, UniqueFd err = {}) {
  std::thread([pid, out = std::move(out), err = std::move(err)]() mutable {
    char buf[4096];
    while (out.get() >= 0 || err.get() >= 0) {
      pollfd fds[2];
      UniqueFd* owners[2];
      nfds_t n = 0;
      for (UniqueFd* fd : {&out, &err}) {
        if (fd->get() < 0) continue;
        fds[n] = {fd->get(), POLLIN, 0};
        owners[n++] = fd;
      }
      if (::poll(fds, n, -1) < 0) {
        if (errno == EINTR) continue;
        break;
      }
      for (nfds_t i = 0; i < n; ++i) {
        if (fds[i].revents == 0) continue;
        ssize_t r = ::read(fds[i].fd, buf, sizeof buf);
        if (r == 0 || (r < 0 && errno != EINTR && errno != EAGAIN)) owners[i]->reset();
      }
    }
    int status = 0;
    wait_for(pid, &status);
  }).detach();
}

}  // namespace

Command Command::inherited(std::string program, std::vector<std::string> args) {
  Command c;
  c.program = std::move(program);
  c.args = std::move(args);
  return c;
}

Command Command::captured(std::string program, std::vector<std::string> args) {
  Command c = inherited(std::move(program), std::move(args));
  c.stdin_mode = Stdio::Null;
  c.stdout_mode = Stdio::Capture;
  c.stderr_mode = Stdio::Capture;
  return c;
}

bool ExitStatus::success() const { return WIFEXITED(raw_) && WEXITSTATUS(raw_) == 0; }

std::optional<int> ExitStatus::code() const {
  if (WIFEXITED(raw_)) return WEXITSTATUS(raw_);
  return std::nullopt;
}

std::optional<int> ExitStatus::signal() const {
  if (WIFSIGNALED(raw_)) return WTERMSIG(raw_);
  return std::nullopt;
}

bool ExitStatus::core_dumped() const { return WIFSIGNALED(raw_) && WCOREDUMP(raw_); }

std::string ExitStatus::describe() const {
  if (auto c = code()) return fmt::format("exit status: {}", *c);
  if (auto s = signal()) {
    std::string text = fmt::format("signal: {}", *s);
    if (auto name = signal_name(*s)) text += fmt::format(" ({})", *name);
    if (core_dumped()) text += " (core dumped)";
    return text;
  }
  if (WIFSTOPPED(raw_)) {
    std::string text = fmt::format("stopped (not terminated) by signal: {}", WSTOPSIG(raw_));
    if (auto name = signal_name(WSTOPSIG(raw_))) text += fmt::format(" ({})", *name);
    return text;
  }
  return fmt::format("unrecognised wait status: {} {:#x}", raw_, raw_);
}

std::optional<std::string_view> signal_name(int signal) {
  struct Entry {
    int number;
    std::string_view name;
  };
  static constexpr Entry kSignals[] = {
      {SIGHUP, "SIGHUP"},       {SIGINT, "SIGINT"},       {SIGQUIT, "SIGQUIT"}, {SIGILL, "SIGILL"},
      {SIGTRAP, "SIGTRAP"},     {SIGABRT, "SIGABRT"},     {SIGBUS, "SIGBUS"},   {SIGFPE, "SIGFPE"},
      {SIGKILL, "SIGKILL"},     {SIGUSR1, "SIGUSR1"},     {SIGSEGV, "SIGSEGV"}, {SIGUSR2, "SIGUSR2"},
      {SIGPIPE, "SIGPIPE"},     {SIGALRM, "SIGALRM"},     {SIGTERM, "SIGTERM"},
#ifdef SIGSTKFLT
      {SIGSTKFLT, "SIGSTKFLT"},
#endif
      {SIGCHLD, "SIGCHLD"},     {SIGCONT, "SIGCONT"},     {SIGSTOP, "SIGSTOP"}, {SIGTSTP, "SIGTSTP"},
      {SIGTTIN, "SIGTTIN"},     {SIGTTOU, "SIGTTOU"},     {SIGURG, "SIGURG"},   {SIGXCPU, "SIGXCPU"},
      {SIGXFSZ, "SIGXFSZ"},     {SIGVTALRM, "SIGVTALRM"}, {SIGPROF, "SIGPROF"}, {SIGWINCH, "SIGWINCH"},
      {SIGIO, "SIGIO"},
#ifdef SIGPWR
      {SIGPWR, "SIGPWR"},
#endif
#ifdef SIGEMT
      {SIGEMT, "SIGEMT"},
#endif
#ifdef SIGINFO
      {SIGINFO, "SIGINFO"},
#endif
      {SIGSYS, "SIGSYS"},
  };
  for (const auto& e : kSignals) {
    if (e.number == signal) return e.name;
  }
  return std::nullopt;
}

Result<Child> Child::spawn(const Command& command) {
  // The system reads every argument up to its first NUL: a child that would run with other
  // arguments than the ones given is not started.
  const auto has_nul = [](std::string_view s) { return s.find('\0') != std::string_view::npos; };
  bool nul = has_nul(command.program) || (command.cwd && has_nul(command.cwd->native()));
  for (const auto& a : command.args) nul = nul || has_nul(a);
  for (const auto& [name, value] : command.env) nul = nul || has_nul(name) || (value && has_nul(*value));
  if (nul) return error_fmt("an argument of {} contains a NUL character", command.program);
  SpawnSetup setup;
  std::optional<Pipe> in, out, err;
  auto connect = [&](Stdio mode, int target, bool input, std::optional<Pipe>& pipe) -> Status {
    switch (mode) {
      case Stdio::Inherit:
        return {};
      case Stdio::Null:
        posix_spawn_file_actions_addopen(&setup.actions, target, "/dev/null", input ? O_RDONLY : O_WRONLY, 0);
        return {};
      case Stdio::Capture: {
        VIMO_TRY(Pipe p, make_pipe());
        posix_spawn_file_actions_adddup2(&setup.actions, input ? p.read.get() : p.write.get(), target);
        pipe = std::move(p);
        return {};
      }
    }
    return {};
  };
  VIMO_CHECK(connect(command.stdin_mode, STDIN_FILENO, true, in));
  VIMO_CHECK(connect(command.stdout_mode, STDOUT_FILENO, false, out));
  VIMO_CHECK(connect(command.stderr_mode, STDERR_FILENO, false, err));
  if (command.cwd) {
    posix_spawn_file_actions_addchdir_np(&setup.actions, command.cwd->c_str());
  }

  // The child starts with default signal dispositions (the agent ignores SIGPIPE) and no mask.
  sigset_t all, none;
  sigfillset(&all);
  sigemptyset(&none);
  short flags = POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK;
  posix_spawnattr_setsigdefault(&setup.attributes, &all);
  posix_spawnattr_setsigmask(&setup.attributes, &none);
  if (command.new_session) {
    // A session leader also leads its own process group.
    flags |= POSIX_SPAWN_SETSID;
  } else if (command.own_process_group) {
    flags |= POSIX_SPAWN_SETPGROUP;
    posix_spawnattr_setpgroup(&setup.attributes, 0);
  }
  posix_spawnattr_setflags(&setup.attributes, flags);
  // Nothing but the three standard streams reaches the child.
  close_inherited_descriptors(setup.actions, setup.attributes);

  std::vector<std::string> argv_strings;
  argv_strings.reserve(command.args.size() + 1);
  argv_strings.push_back(command.program);
  argv_strings.insert(argv_strings.end(), command.args.begin(), command.args.end());
  std::vector<char*> argv;
  for (auto& s : argv_strings) argv.push_back(s.data());
  argv.push_back(nullptr);
  std::vector<std::string> env_strings = child_environment(command);
  std::vector<char*> envp;
  for (auto& s : env_strings) envp.push_back(s.data());
  envp.push_back(nullptr);

  pid_t pid = -1;
  const bool search = command.program.find('/') == std::string::npos;
  int rc =
      search
          ? ::posix_spawnp(&pid, command.program.c_str(), &setup.actions, &setup.attributes, argv.data(), envp.data())
          : ::posix_spawn(&pid, command.program.c_str(), &setup.actions, &setup.attributes, argv.data(), envp.data());
  if (rc != 0) return AgentError::from_errno(rc);

  Child child;
  child.id_ = Id(pid, command.own_process_group || command.new_session, command.kill_on_drop);
  if (in) {
    child.stdin_ = std::move(in->write);
    child.input_ = command.input;
  }
  if (out) child.stdout_ = std::move(out->read);
  if (err) child.stderr_ = std::move(err->read);
  return child;
}

Child::Id& Child::Id::operator=(Id&& other) noexcept {
  if (this != &other) {
    release();
    pid_ = std::exchange(other.pid_, -1);
    group_ = other.group_;
    kill_on_drop_ = other.kill_on_drop_;
  }
  return *this;
}

void Child::Id::release() {
  if (pid_ > 0) {
    if (kill_on_drop_) {
      ::kill(signal_target(), SIGKILL);
      int status = 0;
      wait_for(pid_, &status);
    } else {
      reap_in_background(pid_);
    }
  }
  pid_ = -1;
}

Status Child::kill(int signal) {
  if (id_.get() <= 0) return error_from_message("the process was already reaped");
  if (::kill(id_.signal_target(), signal) != 0) return AgentError::from_errno(errno);
  return {};
}

Result<std::optional<ExitStatus>> Child::try_wait() {
  if (id_.get() <= 0) return error_from_message("the process was already reaped");
  int status = 0;
  pid_t r;
  do {
    r = ::waitpid(id_.get(), &status, WNOHANG);
  } while (r < 0 && errno == EINTR);
  if (r < 0) return AgentError::from_errno(errno);
  if (r == 0) return std::optional<ExitStatus>();
  id_.reaped();
  return std::optional<ExitStatus>(ExitStatus(status));
}

Result<Completed> Child::wait_with_output(std::optional<std::chrono::milliseconds> limit) {
  if (id_.get() <= 0) return error_from_message("the process was already reaped");
  const auto deadline =
      limit ? std::chrono::steady_clock::now() + *limit : std::chrono::steady_clock::time_point::max();
  bool expired = false;
  Completed done;
  UniqueFd in = std::move(stdin_);
  UniqueFd out = std::move(stdout_);
  UniqueFd err = std::move(stderr_);
  std::string_view pending = input_;
  if (in.get() >= 0) {
    if (pending.empty())
      in.reset();
    else
      set_nonblocking(in.get());
  }
  std::optional<AgentError> io_failure;
  char buf[16384];
  while (in.get() >= 0 || out.get() >= 0 || err.get() >= 0) {
    pollfd fds[3];
    nfds_t n = 0;
    UniqueFd* owners[3];
    std::string* sinks[3];
    if (in.get() >= 0) {
      fds[n] = {in.get(), POLLOUT, 0};
      owners[n] = &in;
      sinks[n] = nullptr;
      ++n;
    }
    if (out.get() >= 0) {
      fds[n] = {out.get(), POLLIN, 0};
      owners[n] = &out;
      sinks[n] = &done.out;
      ++n;
    }
    if (err.get() >= 0) {
      fds[n] = {err.get(), POLLIN, 0};
      owners[n] = &err;
      sinks[n] = &done.err;
      ++n;
    }
    int timeout_ms = -1;
    if (limit) {
      auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) {
        expired = true;
        break;
      }
      timeout_ms = static_cast<int>(std::min<std::chrono::milliseconds::rep>(left.count(), 60'000));
    }
    if (::poll(fds, n, timeout_ms) < 0) {
      if (errno == EINTR) continue;
      io_failure = AgentError::from_errno(errno);
      break;
    }
    for (nfds_t i = 0; i < n; ++i) {
      if (fds[i].revents == 0) continue;
      if (sinks[i] == nullptr) {
        ssize_t w = ::write(fds[i].fd, pending.data(), pending.size());
        if (w > 0) pending.remove_prefix(static_cast<size_t>(w));
        // The child may stop reading early; what it did not take is dropped.
        if (pending.empty() || (w < 0 && errno != EAGAIN && errno != EINTR)) owners[i]->reset();
        continue;
      }
      ssize_t r = ::read(fds[i].fd, buf, sizeof buf);
      if (r > 0)
        sinks[i]->append(buf, static_cast<size_t>(r));
      else if (r == 0 || (errno != EINTR && errno != EAGAIN))
        owners[i]->reset();
    }
  }
  in.reset();
  if (expired && !id_.kill_on_drop()) {
    // Left to run on: its output is drained and it is reaped in the background.
    done.timed_out = true;
    reap_in_background(id_.get(), std::move(out), std::move(err));
    id_.reaped();
    return done;
  }
  out.reset();
  err.reset();
  int status = 0;
  pid_t r = 0;
  if (!expired) r = limit ? wait_until(id_.get(), &status, deadline) : wait_for(id_.get(), &status);
  if (r == 0) {
    // Past the limit: killed with its group and reaped, or left to run on.
    done.timed_out = true;
    if (!id_.kill_on_drop()) {
      id_.release();
      return done;
    }
    ::kill(id_.signal_target(), SIGKILL);
    r = wait_for(id_.get(), &status);
  }
  int wait_errno = errno;
  id_.reaped();
  if (r < 0) return AgentError::from_errno(wait_errno);
  if (io_failure) return std::move(*io_failure);
  done.status = ExitStatus(status);
  return done;
}

Result<std::optional<ExitStatus>> Child::wait_within(std::chrono::milliseconds limit) {
  if (id_.get() <= 0) return error_from_message("the process was already reaped");
  int status = 0;
  pid_t r = wait_until(id_.get(), &status, std::chrono::steady_clock::now() + limit);
  if (r < 0) return AgentError::from_errno(errno);
  if (r == 0) return std::optional<ExitStatus>();
  id_.reaped();
  return std::optional<ExitStatus>(ExitStatus(status));
}

namespace {

using Clock = std::chrono::steady_clock;
using Reaped = Result<std::optional<int>>;

// Waits, on a strand of its own, until the child has ended and reaps it: its raw wait status; none
// when the deadline passes first or the wait is cancelled. No thread waits meanwhile: the child's
// exit descriptor is watched by the runtime's reactor.
Task<std::optional<Reaped>> reap_when_ended_on_strand(pid_t pid, Clock::time_point deadline) {
  co_await boost::asio::this_coro::throw_if_cancelled(false);
  auto strand = co_await boost::asio::this_coro::executor;
  auto watch = platform::watch_child_exit(pid);
  if (!watch.ok()) co_return Reaped(std::move(watch).error());
  boost::asio::posix::stream_descriptor ended(strand, watch->release());
  for (;;) {
    int status = 0;
    const pid_t r = ::waitpid(pid, &status, WNOHANG);
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) co_return Reaped(AgentError::from_errno(errno));
    if (r > 0) co_return Reaped(std::optional<int>(status));
    boost::asio::cancellation_state state = co_await boost::asio::this_coro::cancellation_state;
    if (state.cancelled() != boost::asio::cancellation_type::none || Clock::now() >= deadline) {
      co_return Reaped(std::optional<int>());
    }
    boost::asio::steady_timer timer(strand, deadline);
    auto [order, ended_ec, timer_ec] =
        co_await boost::asio::experimental::make_parallel_group(
            ended.async_wait(boost::asio::posix::descriptor_base::wait_read, boost::asio::deferred),
            timer.async_wait(boost::asio::deferred))
            .async_wait(boost::asio::experimental::wait_for_one(), boost::asio::use_awaitable);
    (void)order;
    (void)timer_ec;
    if (ended_ec && ended_ec != boost::asio::error::operation_aborted) {
      co_return Reaped(AgentError::from_errno(ended_ec.value()));
    }
  }
}

Task<Reaped> reap_when_ended(pid_t pid, Clock::time_point deadline) {
  Task<std::optional<Reaped>> wait = reap_when_ended_on_strand(pid, deadline);
  co_return co_await on_own_strand<Reaped>(std::move(wait));
}

// Reaps a child left running once it ends, so that it leaves no zombie.
Task<void> reap_eventually(pid_t pid) {
  const auto forever = Clock::time_point::max();
  Task<Reaped> wait = reap_when_ended(pid, forever);
  (void)co_await std::move(wait);
}

// What one captured stream has given, filled by its reader task.
struct Sink {
  std::mutex mutex;
  std::string data;
  bool keep = true;  // once false, what the child still writes is read and dropped
  std::string take() {
    std::lock_guard lock(mutex);
    keep = false;
    return std::move(data);
  }
};

Task<void> read_into(std::shared_ptr<AsyncPipe> pipe, std::shared_ptr<Sink> sink) {
  auto buffer = std::make_unique<std::array<char, 16384>>();
  for (;;) {
    auto n = co_await pipe->read_some(buffer->data(), buffer->size());
    if (!n.ok() || *n == 0) co_return;
    std::lock_guard lock(sink->mutex);
    if (sink->keep) sink->data.append(buffer->data(), *n);
  }
}

// Writes the input; the child's standard input closes when this ends. A child that stops
// reading early leaves the rest unwritten.
Task<void> write_input(std::shared_ptr<boost::asio::posix::stream_descriptor> in, std::shared_ptr<std::string> input) {
  boost::system::error_code ec;
  co_await boost::asio::async_write(*in, boost::asio::buffer(*input),
                                    boost::asio::redirect_error(boost::asio::use_awaitable, ec));
}

// Ends a helper task that is still running and waits until it has.
Task<void> stop_task(TaskHandle& task) {
  if (!task.valid()) co_return;
  if (!task.finished()) task.abort();
  co_await task.wait();
}

}  // namespace

Task<Result<std::optional<ExitStatus>>> Child::wait_until_async(std::chrono::steady_clock::time_point deadline) {
  if (id_.get() <= 0) co_return error_from_message("the process was already reaped");
  Task<Reaped> wait = reap_when_ended(id_.get(), deadline);
  Reaped got = co_await std::move(wait);
  if (!got.ok()) co_return std::move(got).error();
  if (!*got) co_return std::optional<ExitStatus>();
  id_.reaped();
  co_return std::optional<ExitStatus>(ExitStatus(**got));
}

Task<Result<Completed>> Child::wait_with_output_async(std::optional<std::chrono::milliseconds> limit) {
  if (id_.get() <= 0) co_return error_from_message("the process was already reaped");
  const auto deadline = limit ? Clock::now() + *limit : Clock::time_point::max();
  auto ex = co_await boost::asio::this_coro::executor;

  TaskHandle writer;
  if (stdin_ && !input_.empty()) {
    auto in = std::make_shared<boost::asio::posix::stream_descriptor>(ex, stdin_.release());
    auto input = std::make_shared<std::string>(std::move(input_));
    Task<void> body = write_input(std::move(in), std::move(input));
    writer = TaskHandle::spawn(ex, std::move(body));
  }
  stdin_.reset();
  auto out = std::make_shared<Sink>();
  auto err = std::make_shared<Sink>();
  std::array<TaskHandle, 2> readers;
  std::size_t reading = 0;
  for (auto [fd, sink] : {std::pair{&stdout_, out}, std::pair{&stderr_, err}}) {
    if (!*fd) continue;
    auto pipe = std::make_shared<AsyncPipe>(ex, std::move(*fd));
    Task<void> body = read_into(std::move(pipe), sink);
    readers[reading++] = TaskHandle::spawn(ex, std::move(body));
  }

  // Both streams first (a child may only end once its output is read), then the end itself.
  bool expired = false;
  for (std::size_t i = 0; i < reading && !expired; ++i) {
    if (!limit) {
      co_await readers[i].wait();
      continue;
    }
    const auto left = deadline - Clock::now();
    if (left <= Clock::duration::zero()) {
      expired = true;
      break;
    }
    const bool ended = co_await readers[i].wait_for(left);
    expired = !ended;
  }
  Completed done;
  std::optional<ExitStatus> status;
  std::optional<AgentError> failure;
  if (!expired) {
    auto ended = co_await wait_until_async(deadline);
    if (!ended.ok()) {
      failure = std::move(ended).error();
    } else if (*ended) {
      status = **ended;
    } else {
      expired = true;
    }
  }
  if (expired) {
    done.timed_out = true;
    if (!id_.kill_on_drop()) {
      // Left to run on: what it still writes is read and dropped, and it is reaped once it ends.
      done.out = out->take();
      done.err = err->take();
      Task<void> reaper = reap_eventually(id_.get());
      boost::asio::co_spawn(ex, std::move(reaper), boost::asio::detached);
      id_.reaped();
      co_return done;
    }
    ::kill(id_.signal_target(), SIGKILL);
    const auto forever = Clock::time_point::max();
    auto ended = co_await wait_until_async(forever);
    if (!ended.ok()) {
      failure = std::move(ended).error();
    } else if (*ended) {
      status = **ended;
    } else {
      failure = error_from_message("the wait for the killed process was cancelled");
    }
  }
  // Pipes that something outside the child's group still holds open are closed now.
  for (std::size_t i = 0; i < reading; ++i) co_await stop_task(readers[i]);
  co_await stop_task(writer);
  if (failure) co_return std::move(*failure);
  done.out = out->take();
  done.err = err->take();
  done.status = *status;
  co_return done;
}

AsyncPipe::AsyncPipe(const boost::asio::any_io_executor& executor, UniqueFd fd) : stream_(executor, fd.release()) {}

Task<Result<std::size_t>> AsyncPipe::read_some(char* buffer, std::size_t size) {
  boost::system::error_code ec;
  std::size_t n = co_await stream_.async_read_some(boost::asio::buffer(buffer, size),
                                                   boost::asio::redirect_error(boost::asio::use_awaitable, ec));
  if (ec == boost::asio::error::eof) co_return std::size_t{0};
  if (ec) co_return AgentError::from_errno(ec.value());
  co_return n;
}

Result<Completed> run(const Command& command) {
  VIMO_TRY(Child child, Child::spawn(command));
  return child.wait_with_output();
}

Result<Completed> run_with_limit(const Command& command, std::chrono::milliseconds limit) {
  VIMO_TRY(Child child, Child::spawn(command));
  return child.wait_with_output(limit);
}

namespace {

// The child is started on the blocking pool (a start can take a moment) and awaited here. The
// command comes as a shared pointer and no lambda is carried through a suspension point: GCC 12
// mishandles both (values with pointers into themselves, temporaries of a co_await expression).
Task<Result<Completed>> run_shared(boost::asio::thread_pool& pool, std::shared_ptr<const Command> command,
                                   std::optional<std::chrono::milliseconds> limit) {
  auto start = [&command] { return Child::spawn(*command); };
  auto spawned = co_await spawn_blocking(pool, start);
  if (!spawned.ok()) co_return std::move(spawned).error();
  Child child = std::move(spawned).value();
  co_return co_await child.wait_with_output_async(limit);
}

}  // namespace

Task<Result<Completed>> run_async(boost::asio::thread_pool& pool, Command command) {
  return run_shared(pool, std::make_shared<const Command>(std::move(command)), std::nullopt);
}

Task<Result<Completed>> run_async_with_limit(boost::asio::thread_pool& pool, Command command,
                                             std::chrono::milliseconds limit) {
  return run_shared(pool, std::make_shared<const Command>(std::move(command)), limit);
}

Status run_checked_command(std::string_view program, const std::vector<std::string>& args) {
  auto done = run(Command::inherited(std::string(program), args));
  if (!done.ok()) {
    return error_fmt("spawning {}: {}", program, done.error().chain_text());
  }
  if (!done->status.success()) {
    return error_fmt("{} exited with {}", program, done->status.describe());
  }
  return {};
}

std::string trimmed_text(std::string_view bytes) {
  std::string text = utf8_lossy(bytes);
  constexpr std::string_view kSpace = " \t\n\r\f\v";
  auto first = text.find_first_not_of(kSpace);
  if (first == std::string::npos) return {};
  auto last = text.find_last_not_of(kSpace);
  return text.substr(first, last - first + 1);
}

}  // namespace vimo::process
