#include "src/admin/script_exec.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <memory>
#include <optional>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>
#include <fmt/format.h>

#include "shared/base/hex.h"
#include "src/base/async_sync.h"
#include "src/base/file_write.h"
#include "src/base/notify.h"
#include "src/base/select.h"
#include "src/base/unique_fd.h"
#include "src/base/utf8_lossy.h"
#include "src/logging/logging.h"
#include "src/logging/run_log_target.h"
#include "src/logging/server_text.h"
#include "src/platform/process.h"
#include "src/platform/secure_random.h"

namespace vimo {
namespace {

constexpr std::size_t kPumpBuffer = 8192;

using SteadyClock = std::chrono::steady_clock;

std::uint64_t elapsed_ms(SteadyClock::time_point start) {
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(SteadyClock::now() - start).count());
}

std::string lower_ascii(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

std::filesystem::path script_directory(const ScriptOptions& options) {
  if (!options.directory.empty()) return options.directory;
  std::error_code ec;
  auto dir = std::filesystem::temp_directory_path(ec);
  return ec ? std::filesystem::path("/tmp") : dir;
}

AgentMessage script_result(const std::string& step_id, std::optional<std::int32_t> exit_code, bool timed_out,
                           std::optional<std::string> error, SteadyClock::time_point start) {
  return agent::ScriptResult{.step_id = step_id,
                             .exit_code = exit_code,
                             .timed_out = timed_out,
                             .error = std::move(error),
                             .duration_ms = elapsed_ms(start)};
}

// Sends one chunk of the stream; false once the server link has gone.
Task<bool> send_chunk(AgentSender& sender, const std::string& step_id, const std::string& stream,
                      std::string_view bytes, std::uint32_t& seq) {
  AgentMessage chunk =
      agent::ScriptOutput{.step_id = step_id, .stream = stream, .chunk = utf8_lossy(bytes), .seq = seq};
  auto sent = co_await sender.send(std::move(chunk));
  if (!sent.ok()) co_return false;
  ++seq;
  co_return true;
}

// What the pipe holds now, in bytes (0 when it cannot tell).
std::size_t pipe_holds(int fd) {
  int n = 0;
  if (::ioctl(fd, FIONREAD, &n) != 0 || n < 0) return 0;
  return static_cast<std::size_t>(n);
}

// Streams one pipe of the interpreter as "script_output" until it ends, a read fails or the
// server link has gone. Once `stop_reading` is notified the pipe is no longer waited on: what it
// holds at that moment (`probe` is a second descriptor of its reading end) is still read, and
// everything read is sent, at the pace the server takes it.
Task<void> pump_output(std::shared_ptr<process::AsyncPipe> pipe, UniqueFd probe, std::string step_id,
                       std::string stream, AgentSender sender, std::shared_ptr<Notify> stop_reading) {
  auto buffer = std::make_unique<std::array<char, kPumpBuffer>>();
  std::uint32_t seq = 0;
  while (true) {
    Task<Result<std::size_t>> read = pipe->read_some(buffer->data(), buffer->size());
    Task<void> stop = stop_reading->wait();
    auto got = co_await select_either(read, stop);
    // A read that ended as the stop came still counts.
    if (got.first) {
      if (!got.first->ok() || **got.first == 0) co_return;
      const std::string_view bytes(buffer->data(), **got.first);
      if (!co_await send_chunk(sender, step_id, stream, bytes, seq)) co_return;
    }
    if (got.index == 1) break;
  }
  // No read is under way: what the pipe holds now was written before the stop and is there to
  // be taken without a wait.
  for (std::size_t left = pipe_holds(probe.get()); left > 0;) {
    auto n = co_await pipe->read_some(buffer->data(), std::min(left, buffer->size()));
    if (!n.ok() || *n == 0) co_return;
    left -= *n;
    if (!co_await send_chunk(sender, step_id, stream, std::string_view(buffer->data(), *n), seq)) co_return;
  }
}

struct Outcome {
  std::optional<std::int32_t> exit_code;
  bool timed_out = false;
  std::optional<std::string> error;
};

// Waits for the interpreter within the limit; past it the interpreter alone is killed and reaped.
// The task waits on the interpreter's exit descriptor: no thread is held while the script runs.
Task<Outcome> wait_for_interpreter(process::Child& child, std::chrono::milliseconds limit) {
  const auto deadline = SteadyClock::now() + limit;
  auto ended = co_await child.wait_until_async(deadline);
  if (!ended.ok()) {
    co_return Outcome{kScriptFailedExitCode, false,
                      fmt::format("waiting for script process: {}", ended.error().chain_text())};
  }
  if (*ended) co_return Outcome{(*ended)->code(), false, std::nullopt};
  (void)child.kill(SIGKILL);
  const auto forever = SteadyClock::time_point::max();
  (void)co_await child.wait_until_async(forever);
  co_return Outcome{kScriptTimedOutExitCode, true, std::string("script timed out")};
}

// A pump and what stops its reading.
struct Pump {
  TaskHandle task;
  std::shared_ptr<Notify> stop_reading = std::make_shared<Notify>();
};

// Gives the pumps the grace period to read what the pipes still bring, then stops their waiting on
// the pipes (children of the script may hold them open for good); what the pipes hold by then and
// what was read is still sent, at the pace the server takes it.
Task<void> finish_pumps(Pump& out, Pump& err, std::chrono::milliseconds grace) {
  const auto deadline = SteadyClock::now() + grace;
  for (Pump* pump : {&out, &err}) {
    const auto left = std::max<SteadyClock::duration>(deadline - SteadyClock::now(), SteadyClock::duration::zero());
    const bool ended = co_await pump->task.wait_for(left);
    if (!ended) pump->stop_reading->notify_one();
  }
  for (Pump* pump : {&out, &err}) co_await pump->task.wait();
}

}  // namespace

Result<Interpreter> choose_interpreter(std::string_view interpreter) {
  if (interpreter.find('\0') != std::string_view::npos) {
    return error_from_message("interpreter must not contain a NUL character");
  }
  const std::string name = lower_ascii(interpreter);
  if (name.find("cmd") != std::string::npos) return error_from_message("interpreter not found: cmd is Windows-only");
  if (name.find("powershell") != std::string::npos) {
    return Interpreter{"pwsh", {"-NoProfile", "-NonInteractive", "-File"}, "ps1"};
  }
  if (name.find("bash") != std::string::npos) return Interpreter{"bash", {}, "sh"};
  if (name.find("sh") != std::string::npos) return Interpreter{"sh", {}, "sh"};
  return Interpreter{"bash", {}, "sh"};
}

std::filesystem::path script_temp_path(const std::filesystem::path& directory, std::string_view step_id,
                                       std::string_view extension) {
  // The step's safe characters make the name readable; past the first 64 they would only bring the
  // name nearer the system's limit of 255 bytes (a long step id would fail its script).
  constexpr std::size_t kKeptStepCharacters = 64;
  std::string kept;
  for (char c : step_id) {
    if (kept.size() == kKeptStepCharacters) break;
    const bool keep =
        (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
    if (keep) kept += c;
  }
  std::array<unsigned char, 4> random{};
  if (platform::secure_random_bytes(random.data(), random.size())) {
    // Without the generator the name still differs between calls; O_EXCL keeps it safe.
    static std::atomic<std::uint32_t> counter{0};
    const std::uint32_t v = static_cast<std::uint32_t>(::getpid()) * 2654435761u + counter++;
    for (std::size_t i = 0; i < random.size(); ++i) random[i] = static_cast<unsigned char>(v >> (8 * i));
  }
  std::string suffix;
  for (unsigned char b : random) append_hex(suffix, b);
  return directory / fmt::format("vimo-script-{}-{}.{}", kept, suffix, extension);
}

Result<PreparedScript> write_script_file(std::string_view step_id, std::string_view interpreter,
                                         std::string_view script, const ScriptOptions& options) {
  VIMO_TRY(Interpreter chosen, choose_interpreter(interpreter));
  auto path = script_temp_path(script_directory(options), step_id, chosen.extension);
  UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0700));
  if (!fd) return AgentError::from_errno(errno).context(fmt::format("writing script to {}", path.string()));
  if (const std::error_code written = write_all(fd.get(), script)) {
    return AgentError::from_io(written).context(fmt::format("writing script to {}", path.string()));
  }
  if (::fchmod(fd.get(), 0700) != 0)
    return AgentError::from_errno(errno).context(fmt::format("chmod {}", path.string()));
  PreparedScript prepared{std::move(chosen.program), std::move(chosen.args), path};
  prepared.args.push_back(path.string());
  return prepared;
}

Task<void> run_script_process(server::RunScript request, AgentSender sender, boost::asio::thread_pool& blocking,
                              ScriptOptions options) {
  const auto start = SteadyClock::now();
  auto prepare = [&] { return write_script_file(request.step_id, request.interpreter, request.script, options); };
  auto prepared = co_await spawn_blocking(blocking, prepare);
  if (!prepared.ok()) {
    AgentMessage result = script_result(request.step_id, kScriptFailedExitCode, false,
                                        fmt::format("preparing script: {}", prepared.error().chain_text()), start);
    (void)co_await sender.send(std::move(result));
    co_return;
  }

  // The interpreter stays in the agent's process group; only it is signalled.
  process::Command command = process::Command::captured(prepared->program, prepared->args);
  command.own_process_group = false;
  auto start_child = [&] { return process::Child::spawn(command); };
  auto spawned = co_await spawn_blocking(blocking, start_child);
  if (!spawned.ok()) {
    const bool missing = spawned.error().code() == std::errc::no_such_file_or_directory;
    AgentMessage result =
        script_result(request.step_id, missing ? kScriptNotFoundExitCode : kScriptFailedExitCode, false,
                      fmt::format("spawning interpreter: {}", spawned.error().chain_text()), start);
    std::error_code ec;
    std::filesystem::remove(prepared->path, ec);
    (void)co_await sender.send(std::move(result));
    co_return;
  }
  process::Child child = std::move(spawned).value();

  auto ex = co_await boost::asio::this_coro::executor;
  auto start_pump = [&](Pump& pump, UniqueFd fd, const char* stream) {
    UniqueFd probe(fd ? ::fcntl(fd.get(), F_DUPFD_CLOEXEC, 0) : -1);
    auto pipe = std::make_shared<process::AsyncPipe>(ex, std::move(fd));
    Task<void> body =
        pump_output(std::move(pipe), std::move(probe), request.step_id, stream, sender, pump.stop_reading);
    pump.task = TaskHandle::spawn(ex, std::move(body));
  };
  Pump out_pump;
  start_pump(out_pump, child.take_stdout(), "stdout");
  Pump err_pump;
  start_pump(err_pump, child.take_stderr(), "stderr");

  const auto limit = std::chrono::seconds(std::max<std::uint32_t>(request.timeout_secs, 1));
  Task<Outcome> wait = wait_for_interpreter(child, limit);
  Outcome outcome = co_await std::move(wait);
  co_await finish_pumps(out_pump, err_pump, options.output_grace);

  std::error_code ec;
  std::filesystem::remove(prepared->path, ec);
  AgentMessage result =
      script_result(request.step_id, outcome.exit_code, outcome.timed_out, std::move(outcome.error), start);
  (void)co_await sender.send(std::move(result));
}

Task<void> run_detached_script(server::RunScript request, AgentSender sender, boost::asio::thread_pool& blocking,
                               ScriptOptions options) {
  const auto start = SteadyClock::now();
  auto launch = [&]() -> Status {
    VIMO_TRY(PreparedScript prepared, write_script_file(request.step_id, request.interpreter, request.script, options));
    process::Command command = process::Command::inherited(prepared.program, prepared.args);
    command.stdin_mode = process::Stdio::Null;
    command.stdout_mode = process::Stdio::Null;
    command.stderr_mode = process::Stdio::Null;
    command.new_session = true;
    command.kill_on_drop = false;
    auto child = process::Child::spawn(command);
    if (!child.ok()) return std::move(child).error().context("spawning detached script process");
    return {};
  };
  Status started = co_await spawn_blocking(blocking, launch);
  AgentMessage result =
      started.ok() ? script_result(request.step_id, 0, false, std::nullopt, start)
                   : script_result(request.step_id, kScriptFailedExitCode, false,
                                   fmt::format("spawning detached script: {}", started.error().chain_text()), start);
  (void)co_await sender.send(std::move(result));
}

Task<Status> start_script_step(const server::RunScript& request, AgentSender& sender,
                               boost::asio::thread_pool& blocking, ScriptOptions options) {
  VIMO_INFO(kRunLogTarget, "executing script step", log::server_dbg("step_id", request.step_id),
            log::server_dbg("interpreter", request.interpreter), log::disp("timeout_secs", request.timeout_secs),
            log::disp("run_as_user", request.run_as_user), log::disp("detached", request.detached));
  auto ex = co_await boost::asio::this_coro::executor;
  Task<void> run = request.detached ? run_detached_script(request, sender, blocking, std::move(options))
                                    : run_script_process(request, sender, blocking, std::move(options));
  boost::asio::co_spawn(ex, std::move(run), boost::asio::detached);
  co_return Status();
}

}  // namespace vimo
