// The shell of a terminal session: which user it runs as, its program and arguments (through sudo
// for another user), its terminal type, environment and working directory.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "src/base/error.h"

namespace vimo {

// The label of the agent's own user.
inline constexpr std::string_view kAgentDefaultUser = "agent default";

// The requested user trimmed; none (the agent's own user) for an empty text or for "current" or
// "default" in any ASCII case.
std::optional<std::string> normalize_terminal_user(const std::optional<std::string>& requested);
// The user's label: its name, or "agent default".
std::string terminal_user_label(const std::optional<std::string>& user);

struct ShellCommand {
  std::string program;
  std::vector<std::string> args;
  // The whole environment of the shell, as NAME=VALUE entries.
  std::vector<std::string> env;
  std::filesystem::path cwd;
};

struct ShellOptions {
  // The program that reaches another user (looked up through the search path).
  std::string sudo = "sudo";
  // The system's terminfo directories, searched after TERMINFO, ~/.terminfo and TERMINFO_DIRS.
  std::vector<std::filesystem::path> system_terminfo_dirs = {"/etc/terminfo", "/lib/terminfo", "/usr/lib/terminfo",
                                                             "/usr/share/terminfo",
                                                             "/run/current-system/sw/share/terminfo"};
};

// The first of xterm-256color, screen-256color, xterm and vt100 with a terminfo entry; "dumb"
// when none has one.
std::string select_terminal_type(const ShellOptions& options = {});

// The shell command for the (already normalised) user. Another user is probed first with
// `sudo -u USER -H -- true`; "user '{}' not available: {}" when the probe cannot start or fails
// (with its error output). Blocks while the probe runs.
Result<ShellCommand> select_terminal_term(const std::optional<std::string>& user, const ShellOptions& options = {});

}  // namespace vimo
