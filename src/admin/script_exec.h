// One script step of an automation job: the script written to a private temporary file and run by
// its interpreter, either attached (output streamed as "script_output", a time limit, the file
// removed, one "script_result" at the end) or detached (started in a session of its own and left
// running; only whether it started is reported).
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/thread_pool.hpp>

#include "shared/messages/server_device.h"
#include "src/base/error.h"
#include "src/base/runtime.h"
#include "src/net/agent_sender.h"

namespace vimo {

// The exit codes the agent chooses for a step.
inline constexpr std::int32_t kScriptFailedExitCode = 1;
inline constexpr std::int32_t kScriptNotFoundExitCode = 127;
inline constexpr std::int32_t kScriptTimedOutExitCode = 124;

// What runs a written script: the program (looked up through the search path), its arguments
// with the script file's path last, and that file.
struct PreparedScript {
  std::string program;
  std::vector<std::string> args;
  std::filesystem::path path;
};

// The interpreter's program and arguments before the file, and the file's extension: "cmd"
// anywhere in the name is refused ("interpreter not found: cmd is Windows-only"); "powershell"
// runs pwsh with a ps1 file; "bash" runs bash, "sh" runs sh, anything else bash, with an sh file.
struct Interpreter {
  std::string program;
  std::vector<std::string> args;
  std::string extension;
};
Result<Interpreter> choose_interpreter(std::string_view interpreter);

// "vimo-script-{step}-{8 random hex digits}.{extension}" in `directory`, where only ASCII letters,
// digits, "_" and "-" of the step id remain.
std::filesystem::path script_temp_path(const std::filesystem::path& directory, std::string_view step_id,
                                       std::string_view extension);

struct ScriptOptions {
  // Where script files go; the temporary directory (TMPDIR, else the system's) when empty.
  std::filesystem::path directory;
  // How long the pipes are read after the interpreter has ended (a background child of the
  // script can hold them open); then reading stops, what was read is sent, and the result goes.
  std::chrono::milliseconds output_grace = std::chrono::seconds(2);
};

// Writes the script to a new file of its own (never one that exists, never through a link),
// readable and runnable by the agent's user only. Blocking.
Result<PreparedScript> write_script_file(std::string_view step_id, std::string_view interpreter,
                                         std::string_view script, const ScriptOptions& options = {});

// The attached run; always ends by sending one "script_result".
Task<void> run_script_process(server::RunScript request, AgentSender sender, boost::asio::thread_pool& blocking,
                              ScriptOptions options = {});
// The detached run; sends one "script_result" saying whether the script started.
Task<void> run_detached_script(server::RunScript request, AgentSender sender, boost::asio::thread_pool& blocking,
                               ScriptOptions options = {});

// The dispatcher's arm: logs "executing script step" and starts the run as a task of its own that
// nothing waits for.
Task<Status> start_script_step(const server::RunScript& request, AgentSender& sender,
                               boost::asio::thread_pool& blocking, ScriptOptions options = {});

}  // namespace vimo
