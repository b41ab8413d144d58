// The command line: the twelve subcommands and their options.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "shared/base/secret_string.h"
#include "src/base/error.h"

namespace vimo::cli {

struct Enroll {
  std::string server;
  std::string code;
  std::optional<std::filesystem::path> config;
  std::string support_mode = "persistent";
};
struct Run {
  std::optional<std::filesystem::path> config;
};
struct Install {
  std::optional<std::filesystem::path> binary;
  std::optional<std::filesystem::path> config;
};
struct Uninstall {};
struct PrintLaunchdaemonPlist {};
struct RemoteHelper {
  std::string connect;
  std::string device_id;
  std::string token;
};
struct AdhocBanner {
  std::uint32_t agent_pid = 0;
  std::filesystem::path config;
};
struct PowerHelper {
  std::string action;
};
struct JigglerHelper {};
struct MacosDesktopHelper {};
struct Version {};
struct Diag {};

using CliCommand = std::variant<Enroll, Run, Install, Uninstall, PrintLaunchdaemonPlist, RemoteHelper, AdhocBanner,
                                PowerHelper, JigglerHelper, MacosDesktopHelper, Version, Diag>;

struct Cli {
  CliCommand command;
};

// What parsing the arguments came to: a command to run, or an exit with a status after the
// parser printed help, the version or a usage error.
struct ParseOutcome {
  std::optional<Cli> cli;
  int exit_status = 0;
  std::string out;  // text for standard output (help and version requests)
  std::string err;  // text for standard error (usage errors)
  // Text for standard error ahead of a command that still runs: a value that parsed but will
  // hardly do what was meant.
  std::string warnings;
};

ParseOutcome parse(const std::vector<std::string>& args);

// `enroll --code -` takes the code from standard input instead of the command line, where every
// user of the machine can read it.
inline constexpr const char* kCodeFromStandardInput = "-";
inline constexpr std::size_t kMaxCodeBytes = 4096;

// Reads the enrollment code from `fd`: its first line (or all of it, up to its end), without the
// line ending, at most kMaxCodeBytes, valid UTF-8 and not empty. A terminal gets a prompt on
// standard error and does not echo. Fails when nothing ends the line within `limit`.
Result<SecretString> read_code(int fd, std::chrono::milliseconds limit);

// Warnings for standard error ahead of an `install` whose outcome the machine's state already
// shows: the configuration the service will run with is missing.
std::string install_warnings(const Install& install);

}  // namespace vimo::cli
