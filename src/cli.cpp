#include "src/cli.h"

#include <sstream>

#include <CLI/CLI.hpp>

#include "shared/base/utf8.h"
#include "src/base/version.h"

namespace vimo::cli {

namespace {

constexpr const char* kConfigHelp = "Override the config file path (defaults to platform standard)";

constexpr const char* kPrintPlistAbout =
    "Print the LaunchDaemon plist for the .app bundle binary to stdout. Internal use only \xE2\x80\x94 "
    "`packaging/macos/build-pkg` calls this so the .pkg's staged plist always matches "
    "`platform::macos::launchdaemon_plist()` instead of a second copy of the template drifting in a "
    "shell script";
constexpr const char* kRemoteHelperAbout =
    "Serve one remote-desktop session for the service process. Spawned by the agent into the user's "
    "console session; connects back over loopback. Internal use only";
constexpr const char* kAdhocBannerAbout =
    "Draw the native ad-hoc consent/status banner in the active desktop. Spawned and supervised by the "
    "root agent. Internal use only";
constexpr const char* kPowerHelperAbout =
    "Run a single power action (lock or sas) on the interactive desktop. Spawned by the service into the "
    "user's console session, since `LockWorkStation`/`SendSAS` from a session-0 service have no visible "
    "effect on the user's screen. Internal use only";
constexpr const char* kJigglerHelperAbout =
    "Keep the console session's input-idle timer reset for the mouse jiggler. Long-lived: spawned by the "
    "session-0 service into the interactive session, because SendInput from session 0 never reaches the "
    "user's desktop (the same isolation that routes remote-desktop input through console-session "
    "helpers). Internal use only";
constexpr const char* kMacosHelperAbout =
    "Run as the per-user macOS desktop helper. Spawned by the root LaunchDaemon (via `launchctl asuser "
    "<uid>`) into the console user's GUI bootstrap session, where Screen Recording / Accessibility / "
    "Input Monitoring TCC grants actually apply \xE2\x80\x94 the daemon itself runs as root and can never "
    "hold them. Internal use only";
constexpr const char* kSupportModeHelp =
    "Support lifecycle mode: \"persistent\" (default) or \"ad_hoc\". Ad-hoc agents survive reconnects and "
    "reboots, and uninstall only when endpoint user ends support locally or portal operator removes "
    "device. Stamped into installers/scripts by the portal's support-code download path";

struct Values {
  Enroll enroll;
  std::string enroll_config;
  std::string run_config;
  std::string install_binary;
  std::string install_config;
  RemoteHelper remote_helper;
  AdhocBanner adhoc;
  std::string adhoc_config;
  PowerHelper power;
};

// Refuses a value that is not valid UTF-8, without quoting it.
CLI::Validator utf8_text() {
  return CLI::Validator(
      [](std::string& value) -> std::string { return is_valid_utf8(value) ? std::string() : "not valid UTF-8 text"; },
      "", "UTF-8 text");  // no description: the help shows the value name alone
}

// Declares the whole command line once; `v` receives the parsed values.
std::unique_ptr<CLI::App> build(Values& v) {
  auto app = std::make_unique<CLI::App>("Vimo endpoint agent", "vimo-agent");
  app->set_version_flag("-V,--version", std::string("vimo-agent ") + kAgentVersion, "Print version");
  app->require_subcommand(1);

  // A path is the system's bytes as given; a text must be valid UTF-8, and the usage error for one
  // that is not never repeats the bytes.
  auto path_opt = [](CLI::App* sub, const char* name, std::string& target, const char* value_name, const char* help) {
    auto* o = sub->add_option(name, target, help ? help : "");
    o->type_name(value_name);
    o->expected(1);
    return o;
  };
  auto text_opt = [&](CLI::App* sub, const char* name, std::string& target, const char* value_name, const char* help) {
    return path_opt(sub, name, target, value_name, help)->check(utf8_text());
  };

  auto* enroll = app->add_subcommand("enroll", "Enroll this device with the server using a one-shot code");
  text_opt(enroll, "--server", v.enroll.server, "SERVER", "Base URL of the Vimo server (e.g. https://rmm.example.com)")
      ->required();
  text_opt(enroll, "--code", v.enroll.code, "CODE", "Enrollment code from the portal")->required();
  path_opt(enroll, "--config", v.enroll_config, "CONFIG", kConfigHelp);
  text_opt(enroll, "--support-mode", v.enroll.support_mode, "SUPPORT_MODE", kSupportModeHelp)
      ->default_str("persistent");

  auto* run = app->add_subcommand("run", "Run the agent (foreground service)");
  path_opt(run, "--config", v.run_config, "CONFIG", kConfigHelp);

  auto* install = app->add_subcommand("install", "Install Vimo as a macOS LaunchDaemon (requires root)");
  path_opt(install, "--binary", v.install_binary, "BINARY",
           "Path to the vimo-agent binary to install (defaults to the currently-running executable)");
  path_opt(install, "--config", v.install_config, "CONFIG",
           "Config file path to pass to `run` via the LaunchDaemon plist (defaults to the "
           "platform-standard path)");

  app->add_subcommand("uninstall", "Uninstall the macOS LaunchDaemon (requires root)");
  app->add_subcommand("print-launchdaemon-plist", kPrintPlistAbout)->group("");

  auto* rh = app->add_subcommand("remote-helper", kRemoteHelperAbout)->group("");
  text_opt(rh, "--connect", v.remote_helper.connect, "CONNECT",
           "Loopback address of the service's listener (127.0.0.1:<port>)")
      ->required();
  text_opt(rh, "--device-id", v.remote_helper.device_id, "DEVICE_ID",
           "Device id to stamp on outgoing protocol messages")
      ->required();
  text_opt(rh, "--token", v.remote_helper.token, "TOKEN", "One-shot auth token for the loopback helper socket")
      ->required();

  auto* banner = app->add_subcommand("adhoc-banner", kAdhocBannerAbout)->group("");
  banner->add_option("--agent-pid", v.adhoc.agent_pid)
      ->type_name("AGENT_PID")
      ->required()
      ->check(CLI::Range(static_cast<std::uint64_t>(0), static_cast<std::uint64_t>(4294967295u)));
  path_opt(banner, "--config", v.adhoc_config, "CONFIG", nullptr)->required();

  auto* power = app->add_subcommand("power-helper", kPowerHelperAbout)->group("");
  text_opt(power, "--action", v.power.action, "ACTION", "\"lock\" or \"sas\"")->required();

  app->add_subcommand("jiggler-helper", kJigglerHelperAbout)->group("");
  app->add_subcommand("macos-desktop-helper", kMacosHelperAbout)->group("");
  app->add_subcommand("version", "Print version and exit");
  app->add_subcommand("diag",
                      "Print a JSON diagnostic snapshot (service status, PIDs, config, recent log lines) "
                      "for pasting into support requests");
  return app;
}

std::optional<std::filesystem::path> opt_path(const CLI::App* sub, const char* name, const std::string& v) {
  if (sub->count(name) == 0) return std::nullopt;
  return std::filesystem::path(v);
}

enum class EarlyEnd { Answered, UsageError };

// CLI11's text for a parse that ends before a subcommand: help and version go to standard output
// (status 0), a usage error and its hint to standard error (status 2).
ParseOutcome ended_early(const CLI::App& app, const CLI::ParseError& e, EarlyEnd kind) {
  std::ostringstream out, err;
  app.exit(e, out, err);
  ParseOutcome outcome;
  if (kind == EarlyEnd::Answered) {
    outcome.out = out.str();
    outcome.exit_status = 0;
  } else {
    outcome.err = err.str() + out.str();
    outcome.exit_status = 2;
  }
  return outcome;
}

}  // namespace

ParseOutcome parse(const std::vector<std::string>& args) {
  Values v;
  auto app = build(v);
  ParseOutcome outcome;

  if (args.size() <= 1) {
    // The program name alone prints the help, as a usage error.
    outcome.err = app->help();
    outcome.exit_status = 2;
    return outcome;
  }

  std::vector<std::string> rest(args.rbegin(), args.rend() - 1);  // CLI11 consumes from the back
  try {
    app->parse(rest);
  } catch (const CLI::CallForHelp& e) {
    return ended_early(*app, e, EarlyEnd::Answered);
  } catch (const CLI::CallForVersion& e) {
    return ended_early(*app, e, EarlyEnd::Answered);
  } catch (const CLI::ParseError& e) {
    return ended_early(*app, e, EarlyEnd::UsageError);
  }

  const auto* sub = app->get_subcommands().front();
  const std::string name = sub->get_name();
  Cli cli{Version{}};
  if (name == "enroll") {
    Enroll e = v.enroll;
    e.config = opt_path(sub, "--config", v.enroll_config);
    cli.command = std::move(e);
  } else if (name == "run") {
    cli.command = Run{opt_path(sub, "--config", v.run_config)};
  } else if (name == "install") {
    cli.command = Install{opt_path(sub, "--binary", v.install_binary), opt_path(sub, "--config", v.install_config)};
  } else if (name == "uninstall") {
    cli.command = Uninstall{};
  } else if (name == "print-launchdaemon-plist") {
    cli.command = PrintLaunchdaemonPlist{};
  } else if (name == "remote-helper") {
    cli.command = v.remote_helper;
  } else if (name == "adhoc-banner") {
    cli.command = AdhocBanner{v.adhoc.agent_pid, std::filesystem::path(v.adhoc_config)};
  } else if (name == "power-helper") {
    cli.command = v.power;
  } else if (name == "jiggler-helper") {
    cli.command = JigglerHelper{};
  } else if (name == "macos-desktop-helper") {
    cli.command = MacosDesktopHelper{};
  } else if (name == "version") {
    cli.command = Version{};
  } else if (name == "diag") {
    cli.command = Diag{};
  } else {
    outcome.err = "a subcommand is required but one was not provided\n";
    outcome.exit_status = 2;
    return outcome;
  }
  outcome.cli = std::move(cli);
  return outcome;
}

}  // namespace vimo::cli
