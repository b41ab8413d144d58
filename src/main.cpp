// The process entry: start-up in a fixed order, then one subcommand.
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <iostream>

#include "src/base/allocator.h"
#include "src/base/error.h"
#include "src/base/runtime.h"
#include "src/base/version.h"
#include "src/cli.h"
#include "src/config/config_file.h"
#include "src/config/diag.h"
#include "src/helpers/adhoc_banner_macos.h"
#include "src/helpers/macos_helper.h"
#include "src/helpers/remote_helper.h"
#include "src/lifecycle/enrollment.h"
#include "src/lifecycle/install.h"
#include "src/logging/crashlog.h"
#include "src/logging/log_paths.h"
#include "src/logging/logging.h"
#include "src/platform/core_dumps.h"
#include "src/platform/descriptor_limit.h"
#include "src/platform/macos/power.h"
#include "src/platform/simulated_mac.h"
#include "src/service/run.h"

#if defined(__SANITIZE_ADDRESS__)
// Sanitizer builds only: once GStreamer's plugins have grown GLib's table of interned strings,
// GLib keeps the first table for the life of the process on purpose, and the leak checker would
// end every helper that ran a WebRTC session with a failure status.
extern "C" const char* __lsan_default_suppressions() { return "leak:libglib-2.0.so\n"; }
#endif

namespace vimo {
namespace {

constexpr const char* kDefaultFilter = "info,vimo_agent=info";
// How long `enroll --code -` waits for the code's line on standard input.
constexpr std::chrono::seconds kCodeInputLimit{300};

// VIMO_LOG, then (for run) the configuration's log_filter, then the default.
std::string choose_filter(const cli::CliCommand& command) {
  if (const char* env = std::getenv("VIMO_LOG"); env != nullptr && log::filter_parses(env)) return env;
  if (const auto* run = std::get_if<cli::Run>(&command)) {
    auto filter = configured_log_filter(run->config.value_or(std::filesystem::path(kDefaultConfigPath)));
    if (filter && log::filter_parses(*filter)) return *filter;
  }
  return kDefaultFilter;
}

// The subcommands that read the device token: a core file of theirs would hold it in the clear.
bool holds_device_token(const cli::CliCommand& command) {
  return std::holds_alternative<cli::Enroll>(command) || std::holds_alternative<cli::Run>(command) ||
         std::holds_alternative<cli::Diag>(command);
}

bool helper_test(const std::vector<std::string>& args) {
  if (std::getenv("VIMO_HELPER_TOKEN") != nullptr) return true;
  for (const auto& a : args) {
    if (a == "remote-helper") return true;
  }
  return false;
}

bool maintains_helper_log(const cli::CliCommand& command) {
  return std::holds_alternative<cli::RemoteHelper>(command) || std::holds_alternative<cli::AdhocBanner>(command) ||
         std::holds_alternative<cli::JigglerHelper>(command);
}

Status run_power_helper(const cli::PowerHelper& p) {
  if (p.action == "lock") return platform::perform_power_action(PowerAction::Lock);
  if (p.action == "sas") return platform::perform_power_action(PowerAction::Sas);
  return error_fmt("unsupported power-helper action: {}", p.action);
}

Status dispatch(Runtime& rt, cli::CliCommand& command) {
  return std::visit(
      [&](auto& c) -> Status {
        using C = std::decay_t<decltype(c)>;
        if constexpr (std::is_same_v<C, cli::Enroll>) {
          VIMO_CHECK(platform::may_change_this_mac("enroll"));
          if (c.code == cli::kCodeFromStandardInput) {
            VIMO_TRY(auto code, cli::read_code(STDIN_FILENO, kCodeInputLimit));
            return rt.block_on(enroll(rt, c.server, std::string(code.view()), c.config, c.support_mode));
          }
          return rt.block_on(enroll(rt, c.server, c.code, c.config, c.support_mode));
        } else if constexpr (std::is_same_v<C, cli::Run>) {
          return rt.block_on(run_agent(rt, c.config));
        } else if constexpr (std::is_same_v<C, cli::Install>) {
          VIMO_CHECK(platform::may_change_this_mac("install"));
          VIMO_CHECK(install_launchdaemon(c.binary, c.config));
          // Said last, where it is read: the service is in place but has nothing to run with yet.
          std::fputs(cli::install_warnings(c).c_str(), stderr);
          return Status();
        } else if constexpr (std::is_same_v<C, cli::Uninstall>) {
          VIMO_CHECK(platform::may_change_this_mac("uninstall"));
          return uninstall_launchdaemon();
        } else if constexpr (std::is_same_v<C, cli::PrintLaunchdaemonPlist>) {
          return print_launchdaemon_plist();
        } else if constexpr (std::is_same_v<C, cli::RemoteHelper>) {
          return rt.block_on(run_remote_helper(rt, c.connect, c.device_id, c.token));
        } else if constexpr (std::is_same_v<C, cli::AdhocBanner>) {
          return adhoc::run_adhoc_banner(c.agent_pid, c.config);
        } else if constexpr (std::is_same_v<C, cli::PowerHelper>) {
          return run_power_helper(c);
        } else if constexpr (std::is_same_v<C, cli::JigglerHelper>) {
          return error_from_message("jiggler-helper is only supported on Windows");
        } else if constexpr (std::is_same_v<C, cli::MacosDesktopHelper>) {
          return rt.block_on(macos_helper::serve_macos_helper(rt));
        } else if constexpr (std::is_same_v<C, cli::Version>) {
          std::fprintf(stdout, "vimo-agent %s\n", kAgentVersion);
          std::fflush(stdout);
          return {};
        } else {
          static_assert(std::is_same_v<C, cli::Diag>);
          return run_diag();
        }
      },
      command);
}

// Returns the process exit status.
int run_main(int argc, char** argv) {
  configure_allocator();
  std::vector<std::string> args(argv, argv + argc);

  // Help, version and usage errors end here.
  auto parsed = cli::parse(args);
  if (!parsed.cli) {
    std::fputs(parsed.out.c_str(), stdout);
    std::fputs(parsed.err.c_str(), stderr);
    return parsed.exit_status;
  }
  cli::CliCommand command = std::move(parsed.cli->command);
  std::fputs(parsed.warnings.c_str(), stderr);
  // Before anything reads the configuration (the log filter below does, for run).
  if (holds_device_token(command)) {
    if (Status off = platform::disable_core_dumps(); !off.ok()) {
      std::fprintf(stderr, "warning: %s\n", off.error().chain_text().c_str());
    }
  }
  log::SubscriberOptions options;
  options.filter = choose_filter(command);
  options.colour = log::standard_output_wants_colour();
  // A helper's standard output may already be the helper log (the service opens it so): then
  // that layer would write every line a second time, and the file takes plain lines only.
  const bool output_is_helper_log = helpers::standard_output_is(kHelperLogPath);
  if (output_is_helper_log) options.colour = false;
  if (helper_test(args) && !output_is_helper_log) options.helper_log_path = kHelperLogPath;
  if (!log::install_subscriber(options)) {
    std::fputs("failed to set global default subscriber\n", stderr);
    std::abort();
  }
  log::init_log_file(maintains_helper_log(command));
  (void)platform::raise_open_file_limit();
  install_crash_handlers();
  auto runtime = Runtime::create();
  if (!runtime.ok()) {
    std::fprintf(stderr, "Error: %s\n", runtime.error().report_text().c_str());
    return 1;
  }
  Status result = dispatch(**runtime, command);
  // Shut the runtime down before anything is printed.
  (*runtime)->shutdown();
  if (!result.ok()) {
    std::string text = "Error: " + result.error().report_text() + "\n";
    std::fflush(stdout);
    std::fputs(text.c_str(), stderr);
    return 1;
  }
  return 0;
}

}  // namespace
}  // namespace vimo

int main(int argc, char** argv) { return vimo::run_main(argc, argv); }
