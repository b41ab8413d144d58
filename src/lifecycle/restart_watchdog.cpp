#include "src/lifecycle/restart_watchdog.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <system_error>
#include <vector>

#include "src/base/error_context.h"
#include "src/base/file_write.h"
#include "src/base/shared_dir_file.h"
#include "src/base/utf8_lossy.h"
#include "src/lifecycle/install.h"
#include "src/logging/logging.h"
#include "src/platform/current_exe.h"
#include "src/platform/process.h"
#include "src/platform/temp_dir.h"

namespace vimo::update {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kLogTarget = "vimo_agent::update";

constexpr std::string_view kTemplateHead[] = {
    "#!/bin/sh",
    "LOG=/tmp/vimo-agent-update.log",
};

std::string template_text(const WatchdogScriptValues& v) {
  const std::string exe = escape_single_quoted(v.executable);
  const std::string backup = escape_single_quoted(v.backup);
  const std::string build = escape_single_quoted(v.build);
  const std::string label = escape_single_quoted(v.label);
  const std::vector<std::string> lines = {
      std::string(kTemplateHead[0]),
      std::string(kTemplateHead[1]),
      fmt::format("PID={}", v.pid),
      fmt::format("LABEL={}", install::kServiceTarget),
      fmt::format("PLIST={}", install::kLaunchDaemonPlist),
      fmt::format("EXE='{}'", exe),
      fmt::format("BACKUP='{}'", backup),
      fmt::format("BUILD='{}'", build),
      fmt::format("UPDATE_LABEL='{}'", label),
      "{",
      R"sh(  echo "[$(date -Is)] update $BUILD restart watchdog waiting for pid $PID")sh",
      "  i=0",
      R"sh(  while kill -0 "$PID" 2>/dev/null && [ "$i" -lt 20 ]; do i=$((i+1)); sleep 0.5; done)sh",
      R"sh(  launchctl bootout "$LABEL" 2>/dev/null || true)sh",
      R"sh(  launchctl bootstrap system "$PLIST" || true)sh",
      R"sh(  launchctl kickstart -k "$LABEL" || true)sh",
      "  i=0",
      R"sh(  while [ "$i" -lt 15 ]; do)sh",
      R"sh(    launchctl print "$LABEL" 2>/dev/null | grep -q 'state = running' && break)sh",
      "    i=$((i+1)); sleep 2",
      "  done",
      R"sh(  if launchctl print "$LABEL" 2>/dev/null | grep -q 'state = running'; then)sh",
      R"sh(    rm -f "$BACKUP")sh",
      R"sh(    echo "[$(date -Is)] update $BUILD verified running")sh",
      R"sh(  elif [ -f "$BACKUP" ]; then)sh",
      R"sh(    echo "[$(date -Is)] update $BUILD failed startup; rolling back")sh",
      R"sh(    launchctl bootout "$LABEL" 2>/dev/null || true)sh",
      R"sh(    [ -f "$EXE" ] && mv "$EXE" "$EXE.failed")sh",
      R"sh(    mv "$BACKUP" "$EXE")sh",
      "    # Executables beside the main binary are nested code to codesign --deep;",
      "    # remove the failed candidate before resealing the app bundle.",
      R"sh(    rm -f "$EXE.failed")sh",
      "    xattr -cr /Applications/VimoAgent.app || true",
      R"sh(    SIGNING_IDENTITY="$(security find-certificate -a -Z -c 'Vimo RMM Local Code Signing' /Library/Keychains/System.keychain 2>/dev/null | awk '/SHA-1 hash:/ {print $3; exit}')")sh",
      R"sh(    if [ -n "$SIGNING_IDENTITY" ]; then)sh",
      R"sh(      codesign --force --sign "$SIGNING_IDENTITY" --entitlements /Applications/VimoAgent.app/Contents/Resources/vimo-agent.entitlements /Applications/VimoAgent.app/Contents/MacOS/vimo-agent || true)sh",
      R"sh(      codesign --force --sign "$SIGNING_IDENTITY" /Applications/VimoAgent.app || true)sh",
      "    else",
      R"sh(      echo "persistent Vimo code-signing identity missing during rollback; refusing ad-hoc fallback")sh",
      "    fi",
      R"sh(    launchctl bootstrap system "$PLIST" || true)sh",
      R"sh(    launchctl kickstart -k "$LABEL" || true)sh",
      "  fi",
      // The block's output goes to the log file, but never through a symbolic link and never into
      // anything but a regular file; otherwise it is discarded and the block still runs.
      R"sh(} >>"$(if [ -L "$LOG" ] || { [ -e "$LOG" ] && [ ! -f "$LOG" ]; }; then echo /dev/null; else echo "$LOG"; fi)" 2>&1)sh",
      R"sh(rm -f "$0")sh",
  };
  std::string text;
  for (const auto& line : lines) {
    text += line;
    text += '\n';
  }
  // The private directory made for the script goes with it (only ever empty by then).
  if (v.private_dir) text += fmt::format("rmdir -- '{}' 2>/dev/null || true\n", escape_single_quoted(*v.private_dir));
  text += R"sh(launchctl remove "$UPDATE_LABEL" >/dev/null 2>&1 || true)sh";
  text += '\n';
  return text;
}

// Creates the script file anew (never through a link, never an existing file) with its text.
std::error_code write_new_script(const fs::path& path, std::string_view text) {
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) return {errno, std::generic_category()};
  return write_whole_file(path, text, O_CREAT | O_EXCL | O_NOFOLLOW, 0700);
}

}  // namespace

std::string escape_single_quoted(std::string_view value) {
  std::string out;
  out.reserve(value.size());
  for (char c : value) {
    if (c == '\'') {
      out += "'\\''";
    } else {
      out += c;
    }
  }
  return out;
}

std::string restart_watchdog_script(const WatchdogScriptValues& values) { return template_text(values); }

std::string watchdog_job_label(std::uint32_t pid) { return fmt::format("com.vimo.agent.update.{}", pid); }
std::string watchdog_script_name(std::uint32_t pid) { return fmt::format("vimo-agent-restart-{}.sh", pid); }

fs::path default_temp_dir() { return platform::temporary_directory(); }

Result<fs::path> watchdog_script_dir(const fs::path& temp_dir) {
  struct stat st {};
  if (::lstat(temp_dir.c_str(), &st) != 0) {
    return AgentError::from_errno(errno).context(fmt::format("checking temporary directory {}", temp_dir.string()));
  }
  if (S_ISDIR(st.st_mode) && st.st_uid == ::geteuid() && (st.st_mode & (S_IWGRP | S_IWOTH)) == 0) {
    return temp_dir;
  }
  std::string pattern = (temp_dir / "vimo-agent-update.XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) {
    return AgentError::from_errno(errno).context(fmt::format("creating a private directory in {}", temp_dir.string()));
  }
  return fs::path(pattern);
}

Status prepare_watchdog_log(const fs::path& log) {
  VIMO_TRY(SharedDir dir, SharedDir::open(log.parent_path()));
  VIMO_TRY(UniqueFd fd, dir.claim(log.filename().string(), O_WRONLY | O_APPEND, 0644));
  return {};
}

Result<SubmittedWatchdog> submit_restart_watchdog(std::string_view build_id, const WatchdogOptions& options) {
  const auto pid = static_cast<std::uint32_t>(options.pid.value_or(::getpid()));
  fs::path executable;
  if (options.executable) {
    executable = *options.executable;
  } else {
    VIMO_TRY(executable, std::move(current_executable()).context("locating agent for macOS restart watchdog"));
  }

  if (Status log = prepare_watchdog_log(options.log); !log.ok()) {
    return std::move(log).error().context(fmt::format("preparing macOS restart watchdog log {}", options.log.string()));
  }

  const fs::path temp_dir = options.temp_dir.value_or(default_temp_dir());
  VIMO_TRY(const fs::path dir, watchdog_script_dir(temp_dir));
  const bool private_dir = dir != temp_dir;
  const fs::path script = dir / watchdog_script_name(pid);
  const std::string label = watchdog_job_label(pid);
  WatchdogScriptValues values{
      pid,         utf8_lossy(executable.native()), utf8_lossy(options.backup.native()), std::string(build_id), label,
      std::nullopt};
  if (private_dir) values.private_dir = utf8_lossy(dir.native());
  const std::string text = restart_watchdog_script(values);

  // Anything that fails once the script exists takes the script (and its private directory) away.
  auto discard = [&] {
    std::error_code ignored;
    fs::remove(script, ignored);
    if (private_dir) fs::remove(dir, ignored);
  };

  if (auto ec = write_new_script(script, text)) {
    discard();
    return io_error_with_context(ec, fmt::format("writing macOS restart watchdog {}", script.string()));
  }
  if (auto made = make_executable(script); !made.ok()) {
    discard();
    return std::move(made).error();
  }

  process::Command submit;
  submit.program = options.launchctl;
  submit.args = {"submit", "-l", label, "--", "/bin/sh", script.string()};
  submit.stdin_mode = process::Stdio::Null;
  submit.stdout_mode = process::Stdio::Capture;
  submit.stderr_mode = process::Stdio::Capture;
  auto done = process::run(submit);
  if (!done.ok()) {
    discard();
    return std::move(done).error().context(fmt::format("submitting macOS restart watchdog {}", script.string()));
  }
  if (!done->status.success()) {
    discard();
    return error_fmt("launchctl submit failed for macOS update watchdog: {}", utf8_lossy(done->err));
  }
  VIMO_INFO(kLogTarget, "submitted independent macOS restart watchdog", log::dbg("build_id", build_id),
            log::dbg("path", script.string()), log::dbg("label", label));
  return SubmittedWatchdog{script, label};
}

}  // namespace vimo::update
