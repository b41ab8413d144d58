// The command line: the twelve subcommands and their options.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <variant>
#include <vector>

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
};

ParseOutcome parse(const std::vector<std::string>& args);

}  // namespace vimo::cli
