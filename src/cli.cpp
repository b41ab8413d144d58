#include "src/cli.h"

#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <sstream>

#include <CLI/CLI.hpp>
#include <fmt/format.h>

#include "shared/base/secret_string.h"
#include "shared/base/utf8.h"
#include "src/base/version.h"
#include "src/config/config_file.h"
#include "src/config/protected_token.h"
#include "src/helpers/adhoc_banner.h"
#include "src/lifecycle/app_bundle.h"
#include "src/lifecycle/install.h"
#include "src/lifecycle/restart_watchdog.h"
#include "src/logging/log_paths.h"
#include "src/net/tls_trust.h"
#include "src/webrtc/codecs.h"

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

// The closing sections of every help text: what the agent reads and writes, what it reads from its
// environment, and how it ends.
std::string help_footer() {
  return fmt::format(
      "FILES:\n"
      "  {config}\n"
      "      the configuration `enroll` writes and `run` reads (--config names another)\n"
      "  {keychain}\n"
      "      the device token, kept in the System keychain\n"
      "  {bundle}\n"
      "      the installed application bundle; {link} links to its executable\n"
      "  {plist}\n"
      "      the launch daemon `install` writes and `uninstall` removes\n"
      "  {log}\n"
      "      the service log (the daemon's standard output)\n"
      "  {err}\n"
      "      the daemon's standard error (start-up failures)\n"
      "  {helper}\n"
      "      the log of the helpers in the user's session\n"
      "  {watchdog}\n"
      "      the log of the restart watchdog after a self-update\n"
      "  {backup}\n"
      "      the previous executable, kept while a self-update is confirmed\n"
      "  {adhoc}/\n"
      "      the ad-hoc support session's state\n"
      "\n"
      "ENVIRONMENT:\n"
      "  VIMO_LOG            the log filter (e.g. \"debug\" or \"info,vimo_agent::update=trace\"); for\n"
      "                      `run` it overrides the configuration's log_filter\n"
      "  NO_COLOR            set and not empty: no colour in the log lines\n"
      "  {ca:<19} a PEM file of certificate authorities to trust besides the\n"
      "                      built-in roots (a private CA, a TLS-inspecting proxy)\n"
      "  {ice}\n"
      "                      space-separated ICE server URLs in place of the default STUN\n"
      "                      server; set and empty means none\n"
      "  VIMO_BACKTRACE      set and not \"0\": error reports carry a backtrace\n"
      "  TMPDIR              the directory for temporary files\n"
      "  The launch daemon's property list sets none of these: launchd starts `run` with its\n"
      "  own minimal environment.\n"
      "\n"
      "EXIT STATUS:\n"
      "  0   success, and help or version requests\n"
      "  1   the subcommand failed; the reason follows \"Error: \" on standard error\n"
      "  2   the command line could not be parsed\n"
      "  75  `run` ended after handing a self-update over to its restart watchdog\n",
      fmt::arg("config", kDefaultConfigPath), fmt::arg("keychain", kSystemKeychainPath),
      fmt::arg("bundle", install::kBundlePath), fmt::arg("link", install::kCompatibilityLink),
      fmt::arg("plist", install::kLaunchDaemonPlist), fmt::arg("log", kServiceLogPath),
      fmt::arg("err", kServiceErrorLogPath), fmt::arg("helper", kHelperLogPath),
      fmt::arg("watchdog", update::kWatchdogLogPath), fmt::arg("backup", update::kBackupPath),
      fmt::arg("adhoc", adhoc::kAdhocDir), fmt::arg("ca", tls::kExtraCaEnvVar),
      fmt::arg("ice", webrtc::kDefaultIceServersVariable));
}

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
  // Unexpected words are collected (and reported in their order) rather than thrown; both are
  // inherited by the subcommands added below.
  app->allow_extras();
  app->footer(help_footer());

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
  text_opt(enroll, "--code", v.enroll.code, "CODE",
           "Enrollment code from the portal; \"-\" reads it from standard input (kept out of the process list)")
      ->required();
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

constexpr const char* kHint = "Run with --help for more information.\n";

// A word of the command line as an error shows it: quoted, with control characters escaped, and
// never the bytes of one that is not UTF-8 text.
std::string shown(std::string_view word) {
  if (!is_valid_utf8(word)) return "(a word that is not valid UTF-8 text)";
  std::string out = "\"";
  for (char c : word) {
    const auto u = static_cast<unsigned char>(c);
    if (u < 0x20 || u == 0x7f) {
      out += fmt::format("\\x{:02x}", u);
    } else {
      if (c == '"' || c == '\\') out += '\\';
      out += c;
    }
  }
  return out + "\"";
}

ParseOutcome usage_error(std::string text) {
  ParseOutcome outcome;
  outcome.err = std::move(text) + kHint;
  outcome.exit_status = 2;
  return outcome;
}

bool is_subcommand(const CLI::App& app, const std::string& word) {
  for (const auto* sub : app.get_subcommands([](const CLI::App*) { return true; })) {
    if (sub->get_name() == word) return true;
  }
  return false;
}

// The first word, when it cannot start a command line: an unknown subcommand or an option the
// program itself does not have. `help` (alone or before a subcommand) answers as --help does.
std::optional<ParseOutcome> check_first_word(const CLI::App& app, const std::vector<std::string>& args) {
  const std::string& first = args[1];
  if (first == "help") {
    ParseOutcome outcome;
    if (args.size() == 2 || (args.size() == 3 && (args[2] == "-h" || args[2] == "--help"))) {
      outcome.out = app.help();
      return outcome;
    }
    if (args.size() == 3 && is_subcommand(app, args[2])) return parse({args[0], args[2], "--help"});
    return usage_error(fmt::format("help takes at most one subcommand name, not {}\n",
                                   args.size() == 3 ? shown(args[2]) : std::string("several words")));
  }
  for (const char* own : {"-h", "--help", "-V", "--version"}) {
    if (first == own) return std::nullopt;
  }
  if (first.size() > 1 && first[0] == '-') {
    return usage_error(
        fmt::format("unknown option {} (the program's own options are -h/--help and -V/--version; the others go after "
                    "their subcommand)\n",
                    shown(first)));
  }
  if (!is_subcommand(app, first)) {
    return usage_error(
        fmt::format("unknown subcommand {} (the subcommands are enroll, run, install, uninstall, version and diag)\n",
                    shown(first)));
  }
  return std::nullopt;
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

  if (auto early = check_first_word(*app, args)) return std::move(*early);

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
  if (const auto extras = app->remaining(true); !extras.empty()) {
    std::string words;
    for (const auto& word : extras) words += (words.empty() ? "" : " ") + shown(word);
    return usage_error(fmt::format("{} does not take {}: {}\n", name,
                                   extras.size() == 1 ? "this argument" : "these arguments", words));
  }
  Cli cli{Version{}};
  if (name == "enroll") {
    Enroll e = v.enroll;
    e.config = opt_path(sub, "--config", v.enroll_config);
    if (e.support_mode != "persistent" && e.support_mode != "ad_hoc") {
      outcome.warnings = fmt::format(
          "warning: --support-mode {} is neither \"persistent\" nor \"ad_hoc\"; the device enrolls as "
          "persistent\n",
          shown(e.support_mode));
    }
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

namespace {

// Switches a terminal's echo off for its lifetime (nothing for another kind of descriptor).
class EchoOff {
 public:
  explicit EchoOff(int fd) : fd_(fd) {
    if (::isatty(fd) == 0 || ::tcgetattr(fd, &saved_) != 0) return;
    termios quiet = saved_;
    quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
    active_ = ::tcsetattr(fd, TCSAFLUSH, &quiet) == 0;
  }
  ~EchoOff() {
    if (active_) (void)::tcsetattr(fd_, TCSAFLUSH, &saved_);
  }
  EchoOff(const EchoOff&) = delete;
  EchoOff& operator=(const EchoOff&) = delete;
  bool active() const { return active_; }

 private:
  int fd_;
  termios saved_{};
  bool active_ = false;
};

}  // namespace

Result<SecretString> read_code(int fd, std::chrono::milliseconds limit) {
  const bool terminal = ::isatty(fd) != 0;
  EchoOff echo_off(fd);
  if (terminal) {
    std::fputs("Enrollment code: ", stderr);
    std::fflush(stderr);
  }
  const auto deadline = std::chrono::steady_clock::now() + limit;
  SecretBytes line;
  line.reserve(kMaxCodeBytes + 1);  // never regrown, so no partial copy is left behind
  bool ended = false;
  while (!ended) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      return limit.count() % 1000 == 0
                 ? error_fmt("no enrollment code on standard input within {} s", limit.count() / 1000)
                 : error_fmt("no enrollment code on standard input within {} ms", limit.count());
    }
    pollfd p{fd, POLLIN, 0};
    const int ready = ::poll(&p, 1, static_cast<int>(std::min<long long>(left.count(), 1000)));
    if (ready < 0 && errno == EINTR) continue;
    if (ready < 0) return AgentError::from_errno(errno).context("waiting for the enrollment code on standard input");
    if (ready == 0) continue;
    // One byte at a time: what follows the line stays unread for whoever reads the input next.
    unsigned char byte = 0;
    const ssize_t n = ::read(fd, &byte, 1);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n < 0) return AgentError::from_errno(errno).context("reading the enrollment code from standard input");
    if (n == 0 || byte == '\n') {
      ended = true;
    } else if (line.size() == kMaxCodeBytes) {
      return error_fmt("the enrollment code on standard input is longer than {} bytes", kMaxCodeBytes);
    } else {
      line.push_back(byte);
    }
    secure_zero(&byte, sizeof byte);
  }
  if (terminal) {
    std::fputs("\n", stderr);
    std::fflush(stderr);
  }
  if (!line.empty() && line.back() == '\r') line.pop_back();
  SecretString code(std::move(line));
  if (code.view().empty()) return error_from_message("no enrollment code on standard input");
  if (!is_valid_utf8(code.view()))
    return error_from_message("the enrollment code on standard input is not valid UTF-8 text");
  return code;
}

std::string install_warnings(const Install& install) {
  const std::filesystem::path config = install.config.value_or(std::filesystem::path(kDefaultConfigPath));
  std::error_code ec;
  if (std::filesystem::exists(config, ec) || ec) return {};
  return fmt::format(
      "warning: there is no configuration at {}: the service will fail to start until `vimo-agent enroll` "
      "writes one (enroll before install)\n",
      config.string());
}

}  // namespace vimo::cli
