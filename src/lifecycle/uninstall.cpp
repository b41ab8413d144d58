#include "src/lifecycle/uninstall.h"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>
#include <system_error>
#include <vector>

#include "src/base/error_context.h"
#include "src/base/unique_fd.h"
#include "src/lifecycle/install.h"
#include "src/logging/logging.h"
#include "src/platform/current_exe.h"
#include "src/platform/pipe.h"
#include "src/platform/spawn_descriptors.h"

namespace vimo::uninstall {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kLogTarget = "vimo_agent::uninstall::unix";

constexpr std::string_view kServiceName = "vimo-agent";
constexpr std::string_view kSystemdUnit = "/etc/systemd/system/vimo-agent.service";
constexpr std::string_view kInitScript = "/etc/init.d/vimo-agent";
constexpr std::string_view kAdhocLastLine =
    R"(command -v notify-send >/dev/null 2>&1 && notify-send "Vimo" "Disconnected from the matrix" || true)";

// The program as execv needs it: a name without a slash is looked up through PATH.
std::optional<std::string> resolve_program(const std::string& program) {
  if (program.find('/') != std::string::npos) return program;
  const char* path = std::getenv("PATH");
  std::string_view dirs = path != nullptr ? path : "/usr/bin:/bin";
  while (true) {
    auto colon = dirs.find(':');
    std::string dir(dirs.substr(0, colon));
    if (dir.empty()) dir = ".";
    std::string candidate = dir + "/" + program;
    if (::access(candidate.c_str(), X_OK) == 0) return candidate;
    if (colon == std::string_view::npos) break;
    dirs.remove_prefix(colon + 1);
  }
  return std::nullopt;
}

// Starts `shell -c script` as the grandchild of a child that leads a new session, so the clean-up
// belongs to no process group or session of the service and outlives it; the child is reaped at
// once, leaving no zombie. An exec failure comes back through a close-on-exec pipe.
Status spawn_detached(const std::string& shell, const std::string& script) {
  auto program = resolve_program(shell);
  if (!program) return AgentError::from_io(std::make_error_code(std::errc::no_such_file_or_directory));
  std::vector<std::string> argv_text = {shell, "-c", script};
  std::vector<char*> argv;
  for (auto& a : argv_text) argv.push_back(a.data());
  argv.push_back(nullptr);

  VIMO_TRY(Pipe pipe, make_pipe());
  UniqueFd read_end = std::move(pipe.read);
  UniqueFd write_end = std::move(pipe.write);
  // The clean-up gets none of the service's descriptors, not even its standard streams (the
  // service's log): they become /dev/null.
  UniqueFd null_fd(::open("/dev/null", O_RDWR | O_CLOEXEC));

  pid_t child = ::fork();
  if (child < 0) return AgentError::from_errno(errno);
  if (child == 0) {
    ::setsid();
    pid_t grandchild = ::fork();
    if (grandchild < 0) {
      int err = errno;
      (void)!::write(write_end.get(), &err, sizeof err);
      ::_exit(1);
    }
    if (grandchild > 0) ::_exit(0);
    if (null_fd) {
      for (int target = 0; target <= 2; ++target) ::dup2(null_fd.get(), target);
    }
    // The error pipe's writing end is close-on-exec already.
    process::close_descriptors_on_exec_from(3);
    ::execv(program->c_str(), argv.data());
    int err = errno;
    (void)!::write(write_end.get(), &err, sizeof err);
    ::_exit(127);
  }
  write_end.reset();
  int status = 0;
  while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  int err = 0;
  ssize_t n;
  do {
    n = ::read(read_end.get(), &err, sizeof err);
  } while (n < 0 && errno == EINTR);
  if (n == static_cast<ssize_t>(sizeof err)) return AgentError::from_errno(err);
  return {};
}

}  // namespace

std::string uninstall_cleanup_script(std::uint32_t pid, bool adhoc) {
  std::string s;
  auto line = [&](std::string_view text) {
    s += text;
    s += '\n';
  };
  line("#!/bin/sh");
  // The loop counter only counts, and the notification line's "|| true" is meant to follow
  // either command: both are as intended, so the linter is told so once.
  line("# shellcheck disable=SC2034,SC2015");
  line("for i in $(seq 1 25); do");
  line(fmt::format("    kill -0 {} 2>/dev/null || break", pid));
  line("    sleep 1");
  line("done");
  line("if command -v systemctl >/dev/null 2>&1; then");
  line(fmt::format("    systemctl stop {} >/dev/null 2>&1 || true", kServiceName));
  line(fmt::format("    systemctl disable {} >/dev/null 2>&1 || true", kServiceName));
  line(fmt::format("    rm -f {}", kSystemdUnit));
  line("    systemctl daemon-reload >/dev/null 2>&1 || true");
  line("fi");
  line("if command -v rc-service >/dev/null 2>&1; then");
  line(fmt::format("    rc-service {} stop >/dev/null 2>&1 || true", kServiceName));
  line("fi");
  line("if command -v rc-update >/dev/null 2>&1; then");
  line(fmt::format("    rc-update del {} default >/dev/null 2>&1 || true", kServiceName));
  line("fi");
  line(fmt::format("rm -f {}", kInitScript));
  line("if command -v launchctl >/dev/null 2>&1; then");
  line(fmt::format("    launchctl bootout {} >/dev/null 2>&1 || true", install::kServiceTarget));
  line(fmt::format("    rm -f {}", install::kLaunchDaemonPlist));
  line("fi");
  line(adhoc ? kAdhocLastLine : "");
  return s;
}

Status run_uninstall(bool adhoc, const fs::path& config, std::string_view device_id, const UninstallOptions& options) {
  VIMO_CHECK(delete_device_token_from_keychain(device_id, options.keychain).with_context([&] {
    return fmt::format("removing protected token material for {}", device_id);
  }));

  std::error_code ec;
  if (!fs::remove(config, ec) && !ec) {
    VIMO_DEBUG(kLogTarget, "agent config already absent", log::disp("path", config.string()));
  }
  if (ec) return io_error_with_context(ec, fmt::format("removing agent config at {}", config.string()));

  std::optional<fs::path> executable = options.executable;
  if (!executable) {
    if (auto found = current_executable(); found.ok()) executable = std::move(*found);
  }
  if (executable) {
    std::error_code rm;
    fs::remove(*executable, rm);
    if (rm) {
      VIMO_DEBUG(kLogTarget, "removing agent binary", log::disp("error", io_error_text(rm)),
                 log::disp("path", executable->string()));
    }
  }

  const auto pid = static_cast<std::uint32_t>(options.pid.value_or(::getpid()));
  if (auto started = spawn_detached(options.shell, uninstall_cleanup_script(pid, adhoc)); !started.ok()) {
    VIMO_WARN(kLogTarget, "failed to spawn uninstall cleanup helper", log::error_field(started.error()));
  }
  return {};
}

}  // namespace vimo::uninstall
