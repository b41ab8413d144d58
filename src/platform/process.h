// The agent's one way to run another program: argv (never a shell string), its own process group,
// standard streams inherited, captured or closed, and the child always reaped.
//
//   auto done = process::run(process::Command::captured("launchctl", {"print", "system"}));
//   if (done.ok() && done->status.success()) use(done->out);
//
// A spawn failure is the operating system's error (callers add their context); how the child ended
// is an ExitStatus whose describe() gives "exit status: 3" or "signal: 9 (SIGKILL)".
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>

#include "src/base/error.h"
#include "src/base/runtime.h"
#include "src/base/unique_fd.h"

namespace vimo::process {

inline constexpr std::string_view kLogTarget = "vimo_agent::process";

// What a child's standard stream is connected to.
enum class Stdio {
  Inherit,  // the agent's own stream
  Capture,  // a pipe: output is collected, input is fed from Command::input
  Null,     // /dev/null
};

struct Command {
  // A path, or a bare name looked up through the executable search path.
  std::string program;
  std::vector<std::string> args;
  Stdio stdin_mode = Stdio::Inherit;
  Stdio stdout_mode = Stdio::Inherit;
  Stdio stderr_mode = Stdio::Inherit;
  // Written to the child's standard input when stdin_mode is Capture, which is then closed.
  std::string input;
  // Set (value) or removed (nullopt) on top of the agent's environment.
  std::vector<std::pair<std::string, std::optional<std::string>>> env;
  std::optional<std::filesystem::path> cwd;
  // The child leads a process group of its own, so it and its children can be signalled together.
  bool own_process_group = true;
  // The child leads a session of its own (and so a process group too): no controlling terminal.
  bool new_session = false;
  // Whether a child not waited for to its end (dropped, or past a time limit) is killed with its
  // process group. When false it is left running and reaped in the background once it ends.
  bool kill_on_drop = true;

  // Standard streams inherited from the agent.
  static Command inherited(std::string program, std::vector<std::string> args);
  // Output and error output captured, standard input closed.
  static Command captured(std::string program, std::vector<std::string> args);
};

// How a child ended: a raw wait status.
class ExitStatus {
 public:
  ExitStatus() = default;
  explicit ExitStatus(int wait_status) : raw_(wait_status) {}
  bool success() const;
  std::optional<int> code() const;    // the exit code of a normal exit
  std::optional<int> signal() const;  // the signal that ended it
  bool core_dumped() const;
  int raw() const { return raw_; }
  // "exit status: 3"; "signal: 9 (SIGKILL)"; "signal: 11 (SIGSEGV) (core dumped)".
  std::string describe() const;

 private:
  int raw_ = 0;
};

// The name of a signal such as "SIGKILL", or nothing for an unknown number.
std::optional<std::string_view> signal_name(int signal);

struct Completed {
  ExitStatus status;  // meaningless when the child timed out and was left running
  std::string out;    // captured standard output (empty unless captured)
  std::string err;    // captured standard error (empty unless captured)
  // The time limit passed first: the child was killed with its group (status says how it ended),
  // or, without kill_on_drop, left running.
  bool timed_out = false;
};

// A running child. Destroying one that was not waited for kills its process group (or the child
// alone when it shares the agent's group) and reaps it.
class Child {
 public:
  // The operating system's error when the program cannot be started (not found, not executable).
  static Result<Child> spawn(const Command& command);

  pid_t pid() const { return id_.get(); }
  // Feeds the input, collects captured output until both streams close, and reaps the child. With a
  // limit, gives up once it has passed (see Completed::timed_out).
  Result<Completed> wait_with_output(std::optional<std::chrono::milliseconds> limit = std::nullopt);
  // Sends a signal to the child's process group (to the child alone when it has none of its own).
  Status kill(int signal);
  // The writing end of captured input, for a caller that writes it itself (invalid when the stream
  // was not captured or was taken already); `wait_with_output` then feeds nothing.
  UniqueFd take_stdin() { return std::move(stdin_); }
  // The reading ends of captured output, for a caller that reads them itself (invalid when the
  // stream was not captured or was taken already).
  UniqueFd take_stdout() { return std::move(stdout_); }
  UniqueFd take_stderr() { return std::move(stderr_); }
  // Waits at most `limit` for the child to end and reaps it; none while it still runs. Blocks the
  // calling thread (the blocking pool's).
  Result<std::optional<ExitStatus>> wait_within(std::chrono::milliseconds limit);
  // The same in a task, which suspends until the child's end or the deadline and holds no thread
  // meanwhile. A cancelled wait ends with none.
  Task<Result<std::optional<ExitStatus>>> wait_until_async(std::chrono::steady_clock::time_point deadline);
  // wait_with_output in a task: the streams are read and the end awaited by the runtime's reactor.
  // A child left running past the limit (without kill_on_drop) has what it still writes read and
  // dropped, and is reaped once it ends, by tasks of the same runtime.
  Task<Result<Completed>> wait_with_output_async(std::optional<std::chrono::milliseconds> limit = std::nullopt);
  // Whether the child has ended, without waiting: how it ended (it is then reaped), or none while it
  // runs. Its streams are left as they are.
  Result<std::optional<ExitStatus>> try_wait();

 private:
  // The child's process id, -1 once reaped. One not yet reaped when its owner goes is killed (with
  // its process group when it leads one) and reaped.
  class Id {
   public:
    Id() = default;
    Id(pid_t pid, bool group, bool kill_on_drop) : pid_(pid), group_(group), kill_on_drop_(kill_on_drop) {}
    Id(Id&& other) noexcept
        : pid_(std::exchange(other.pid_, -1)), group_(other.group_), kill_on_drop_(other.kill_on_drop_) {}
    Id& operator=(Id&& other) noexcept;
    Id(const Id&) = delete;
    Id& operator=(const Id&) = delete;
    ~Id() { release(); }
    pid_t get() const { return pid_; }
    bool kill_on_drop() const { return kill_on_drop_; }
    // Whom a signal goes to: the process group, or the child alone.
    pid_t signal_target() const { return group_ ? -pid_ : pid_; }
    // Forgets the child once it has been waited for.
    void reaped() { pid_ = -1; }
    // Kills and reaps a child not yet reaped, or, without kill_on_drop, leaves it to a background
    // reaper.
    void release();

   private:
    pid_t pid_ = -1;
    bool group_ = false;
    bool kill_on_drop_ = true;
  };

  Child() = default;
  // Declared first so that it goes last: the streams close before the child is killed.
  Id id_;
  std::string input_;
  UniqueFd stdin_;
  UniqueFd stdout_;
  UniqueFd stderr_;
};

// The reading end of a pipe for tasks of the runtime: a read waits by suspending the task.
//
//   process::AsyncPipe out(executor, child.take_stdout());
//   auto n = co_await out.read_some(buffer, sizeof buffer);  // 0 at the end of the stream
class AsyncPipe {
 public:
  AsyncPipe(const boost::asio::any_io_executor& executor, UniqueFd fd);
  // What the pipe holds, at most `size` bytes, once there is something; 0 at the end of the
  // stream. Cancellation ends the wait with operation_aborted.
  Task<Result<std::size_t>> read_some(char* buffer, std::size_t size);

 private:
  boost::asio::posix::stream_descriptor stream_;
};

// Spawns the command and waits for it, with its output collected as the command asks.
Result<Completed> run(const Command& command);

// How long a system tool that answers at once (a lookup, a query) may take: a hung one is killed
// with its group at this limit and reads as failed, so it costs its caller this long at most.
inline constexpr std::chrono::milliseconds kToolLimit{30'000};
// The same, giving up after `limit` (see Completed::timed_out).
Result<Completed> run_with_limit(const Command& command, std::chrono::milliseconds limit);

// The same in a task: the child is started on the blocking pool and then awaited without holding
// any thread, so that neither a runtime thread nor a pool thread waits for it.
Task<Result<Completed>> run_async(boost::asio::thread_pool& pool, Command command);
Task<Result<Completed>> run_async_with_limit(boost::asio::thread_pool& pool, Command command,
                                             std::chrono::milliseconds limit);

// Runs the program with the arguments, standard streams inherited, and waits. Success for exit
// status 0; "spawning {program}: {system error}" when it cannot start; "{program} exited with
// {status}" otherwise.
Status run_checked_command(std::string_view program, const std::vector<std::string>& args);

// A tool's output as text (invalid UTF-8 replaced, see utf8_lossy) without surrounding white space.
std::string trimmed_text(std::string_view bytes);

}  // namespace vimo::process
