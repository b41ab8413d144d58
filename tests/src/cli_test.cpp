// The command line as an administrator meets it: the built executable run as a child.
#include "src/cli.h"

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "tests/support/build_paths.h"
#include "tests/support/process.h"
#include "tests/support/temp_dir.h"

namespace vimo {
namespace {

using testing::run_agent;

cli::ParseOutcome parse_words(const std::vector<std::string>& words) {
  std::vector<std::string> argv = {"vimo-agent"};
  argv.insert(argv.end(), words.begin(), words.end());
  return cli::parse(argv);
}

// A pipe whose write end has taken `bytes` and is closed (or kept open, to read as a silent peer).
struct FilledPipe {
  int read_end = -1;
  int write_end = -1;
  FilledPipe(const std::string& bytes, bool close_writer) {
    int fds[2];
    EXPECT_EQ(::pipe2(fds, O_CLOEXEC), 0);
    read_end = fds[0];
    write_end = fds[1];
    EXPECT_EQ(::write(write_end, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    if (close_writer) {
      ::close(write_end);
      write_end = -1;
    }
  }
  ~FilledPipe() {
    if (read_end >= 0) ::close(read_end);
    if (write_end >= 0) ::close(write_end);
  }
  FilledPipe(const FilledPipe&) = delete;
  FilledPipe& operator=(const FilledPipe&) = delete;
  std::string rest() const {
    std::string out;
    char buf[256];
    ssize_t n;
    while ((n = ::read(read_end, buf, sizeof buf)) > 0) out.append(buf, static_cast<std::size_t>(n));
    return out;
  }
};

TEST(CommandLine, VersionSubcommand) {
  auto r = run_agent({"version"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "vimo-agent 0.1.0\n");
}

TEST(CommandLine, NoArgumentsPrintsHelpAsUsageError) {
  auto r = run_agent({});
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.out, "");
  for (const char* visible : {"enroll", "run", "install", "uninstall", "version", "diag"}) {
    EXPECT_NE(r.err.find(visible), std::string::npos) << visible;
  }
  for (const char* hidden : {"print-launchdaemon-plist", "remote-helper", "adhoc-banner", "power-helper",
                             "jiggler-helper", "macos-desktop-helper"}) {
    EXPECT_EQ(r.err.find(hidden), std::string::npos) << hidden;
  }
}

TEST(CommandLine, UsageErrorsExitWithTwo) {
  const std::vector<std::vector<std::string>> cases = {
      {"run", "--binary", "x"},
      {"adhoc-banner", "--agent-pid", "4294967296", "--config", "/c"},
      {"adhoc-banner", "--agent-pid", "-1", "--config", "/c"},
      {"adhoc-banner", "--agent-pid", "1.5", "--config", "/c"},
      {"adhoc-banner", "--agent-pid", "abc", "--config", "/c"},
      {"enroll", "--server", "https://s"},
      {"remote-helper", "--connect", "127.0.0.1:1", "--device-id", "d"},
      {"frobnicate"},
      {"power-helper"},
  };
  for (const auto& args : cases) {
    auto r = run_agent(args);
    EXPECT_EQ(r.status, 2) << args[0] << " " << (args.size() > 1 ? args[1] : "") << "\n" << r.err;
    EXPECT_FALSE(r.err.empty());
  }
}

TEST(CommandLine, TextOptionsMustBeUtf8AndAreNotEchoedWhenNot) {
  const std::string bad = "x\xff\xfe";
  const std::vector<std::vector<std::string>> cases = {
      {"enroll", "--server", bad, "--code", "c"},
      {"enroll", "--server", "https://s", "--code", bad},
      {"enroll", "--server", "https://s", "--code", "c", "--support-mode=" + bad},
      {"remote-helper", "--connect", bad, "--device-id", "d", "--token", "t"},
      {"remote-helper", "--connect", "127.0.0.1:1", "--device-id", bad, "--token", "t"},
      {"remote-helper", "--connect", "127.0.0.1:1", "--device-id", "d", "--token", bad},
      {"power-helper", "--action", bad},
  };
  for (const auto& args : cases) {
    std::vector<std::string> argv = {"vimo-agent"};
    argv.insert(argv.end(), args.begin(), args.end());
    const auto parsed = cli::parse(argv);
    EXPECT_FALSE(parsed.cli.has_value()) << args[0];
    EXPECT_EQ(parsed.exit_status, 2) << args[0];
    EXPECT_NE(parsed.err.find("not valid UTF-8 text"), std::string::npos) << parsed.err;
    EXPECT_EQ(parsed.err.find("\xff"), std::string::npos) << parsed.err;
  }
  // Paths are the system's bytes and pass as they are.
  const auto run = cli::parse({"vimo-agent", "run", "--config", "/etc/" + bad});
  ASSERT_TRUE(run.cli.has_value()) << run.err;
  EXPECT_EQ(std::get<cli::Run>(run.cli->command).config, std::filesystem::path("/etc/" + bad));
  // The process ends with the usage status.
  auto r = run_agent({"power-helper", "--action", bad});
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.err.find("\xff"), std::string::npos) << r.err;
}

TEST(CommandLine, PowerHelperActions) {
  auto lock = run_agent({"power-helper", "--action", "Lock"});
  EXPECT_EQ(lock.status, 1);
  EXPECT_EQ(lock.err, "Error: unsupported power-helper action: Lock\n");
  auto sas = run_agent({"power-helper", "--action=sas"});
  EXPECT_EQ(sas.status, 1);
  EXPECT_EQ(sas.err, "Error: Ctrl+Alt+Del has no macOS equivalent\n");
}

TEST(CommandLine, JigglerHelperIsWindowsOnly) {
  auto r = run_agent({"jiggler-helper"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "Error: jiggler-helper is only supported on Windows\n");
}

TEST(CommandLine, HiddenSubcommandsHaveTheirOwnHelp) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"print-launchdaemon-plist", "Print the LaunchDaemon plist for the .app bundle binary"},
      {"remote-helper", "Serve one remote-desktop session for the service process."},
      {"adhoc-banner", "Draw the native ad-hoc consent/status banner in the active desktop."},
      {"power-helper", "Run a single power action (lock or sas) on the interactive desktop."},
      {"jiggler-helper", "Keep the console session's input-idle timer reset for the mouse jiggler."},
      {"macos-desktop-helper", "Run as the per-user macOS desktop helper."},
  };
  for (const auto& [sub, text] : cases) {
    auto r = run_agent({sub, "--help"});
    EXPECT_EQ(r.status, 0) << sub;
    EXPECT_NE(r.out.find(text), std::string::npos) << sub << "\n" << r.out;
  }
}

TEST(CommandLine, ParsedValues) {
  auto enroll = cli::parse({"vimo-agent", "enroll", "--server", "https://s", "--code", "C"});
  ASSERT_TRUE(enroll.cli);
  const auto& e = std::get<cli::Enroll>(enroll.cli->command);
  EXPECT_EQ(e.support_mode, "persistent");
  EXPECT_FALSE(e.config);

  auto adhoc = cli::parse({"vimo-agent", "enroll", "--server", "s", "--code", "C", "--support-mode", "weird"});
  ASSERT_TRUE(adhoc.cli);
  EXPECT_EQ(std::get<cli::Enroll>(adhoc.cli->command).support_mode, "weird");

  auto banner = cli::parse({"vimo-agent", "adhoc-banner", "--agent-pid", "4294967295", "--config", "/c"});
  ASSERT_TRUE(banner.cli);
  EXPECT_EQ(std::get<cli::AdhocBanner>(banner.cli->command).agent_pid, 4294967295u);

  auto install = cli::parse({"vimo-agent", "install"});
  ASSERT_TRUE(install.cli);
  EXPECT_FALSE(std::get<cli::Install>(install.cli->command).binary);
  EXPECT_FALSE(std::get<cli::Install>(install.cli->command).config);

  auto power = cli::parse({"vimo-agent", "power-helper", "--action", "reboot"});
  ASSERT_TRUE(power.cli);
  EXPECT_EQ(std::get<cli::PowerHelper>(power.cli->command).action, "reboot");
}

TEST(CommandLine, FirstWordThatStartsNoCommandIsNamed) {
  const std::string bad = "x\xff";
  const std::vector<std::pair<std::vector<std::string>, std::string>> cases = {
      {{"frobnicate"}, "unknown subcommand \"frobnicate\""},
      {{"frobnicate", "--config", "x"}, "unknown subcommand \"frobnicate\""},
      {{"Run"}, "unknown subcommand \"Run\""},
      {{"-v"}, "unknown option \"-v\""},
      {{"--verbose", "run"}, "unknown option \"--verbose\""},
      {{"--config", "x", "run"}, "unknown option \"--config\""},
      {{"tab\there"}, "unknown subcommand \"tab\\x09here\""},
      {{bad}, "unknown subcommand (a word that is not valid UTF-8 text)"},
      {{"help", "frobnicate"}, "help takes at most one subcommand name, not \"frobnicate\""},
      {{"help", "run", "enroll"}, "help takes at most one subcommand name"},
  };
  for (const auto& [words, text] : cases) {
    const auto parsed = parse_words(words);
    EXPECT_FALSE(parsed.cli) << words[0];
    EXPECT_EQ(parsed.exit_status, 2) << words[0];
    EXPECT_EQ(parsed.out, "") << words[0];
    EXPECT_EQ(parsed.err.rfind(text, 0), 0u) << parsed.err;
    EXPECT_EQ(parsed.err.find("A subcommand is required"), std::string::npos) << parsed.err;
    EXPECT_EQ(parsed.err.find('\xff'), std::string::npos) << parsed.err;
  }
}

TEST(CommandLine, UnexpectedWordsAreListedInTheirOrder) {
  const std::vector<std::pair<std::vector<std::string>, std::string>> cases = {
      {{"run", "--binary", "x"}, "run does not take these arguments: \"--binary\" \"x\"\n"},
      {{"run", "a", "b", "c"}, "run does not take these arguments: \"a\" \"b\" \"c\"\n"},
      {{"run", "diag"}, "run does not take this argument: \"diag\"\n"},
      {{"version", "extra"}, "version does not take this argument: \"extra\"\n"},
      {{"uninstall", "--force=yes", "now"}, "uninstall does not take these arguments: \"--force=yes\" \"now\"\n"},
      {{"enroll", "one", "--server", "s", "two", "--code", "c", "three"},
       "enroll does not take these arguments: \"one\" \"two\" \"three\"\n"},
  };
  for (const auto& [words, text] : cases) {
    const auto parsed = parse_words(words);
    EXPECT_FALSE(parsed.cli) << words[0];
    EXPECT_EQ(parsed.exit_status, 2);
    EXPECT_EQ(parsed.err, text + "Run with --help for more information.\n");
  }
}

TEST(CommandLine, EveryHelpEndsWithFilesEnvironmentAndExitStatus) {
  const std::vector<std::vector<std::string>> requests = {
      {"--help"},
      {"help"},
      {"help", "--help"},
      {"help", "enroll"},
      {"enroll", "--help"},
      {"run", "--help"},
      {"install", "--help"},
      {"uninstall", "--help"},
      {"version", "--help"},
      {"diag", "-h"},
      {"remote-helper", "--help"},
      {"adhoc-banner", "--help"},
      {"power-helper", "--help"},
      {"jiggler-helper", "--help"},
      {"macos-desktop-helper", "--help"},
      {"print-launchdaemon-plist", "--help"},
  };
  for (const auto& words : requests) {
    const auto parsed = parse_words(words);
    ASSERT_FALSE(parsed.cli) << words[0];
    EXPECT_EQ(parsed.exit_status, 0) << words[0];
    const std::string& out = parsed.out;
    const auto files = out.find("\nFILES:\n");
    const auto environment = out.find("\nENVIRONMENT:\n");
    const auto status = out.find("\nEXIT STATUS:\n");
    ASSERT_NE(files, std::string::npos) << out;
    EXPECT_LT(files, environment) << out;
    EXPECT_LT(environment, status) << out;
    EXPECT_EQ(out.find("Options:", files), std::string::npos) << "the sections close the help:\n" << out;
    for (const char* name :
         {"/Library/Application Support/vimo/agent.toml", "/var/log/vimo-agent.log", "/var/log/vimo-agent.err",
          "/tmp/vimo-helper.log", "/Library/LaunchDaemons/com.vimo.agent.plist", "VIMO_LOG", "NO_COLOR",
          "VIMO_EXTRA_CA_CERT", "VIMO_DEFAULT_ICE_SERVERS", "VIMO_BACKTRACE", "\n  0 ", "\n  1 ", "\n  2 ",
          "\n  75 "}) {
      EXPECT_NE(out.find(name, files), std::string::npos) << words[0] << ": " << name;
    }
  }
  // `help SUB` is SUB's own help.
  EXPECT_EQ(parse_words({"help", "install"}).out, parse_words({"install", "--help"}).out);
  // The program name alone still prints the help as a usage error.
  const auto alone = cli::parse({"vimo-agent"});
  EXPECT_EQ(alone.exit_status, 2);
  EXPECT_NE(alone.err.find("\nEXIT STATUS:\n"), std::string::npos);
}

TEST(CommandLine, SupportModeOtherThanTheTwoValuesWarnsAndStillParses) {
  const std::vector<std::pair<std::string, bool>> cases = {
      {"persistent", false}, {"ad_hoc", false}, {"adhoc", true}, {"AD_HOC", true}, {"", true}, {"persistent ", true},
  };
  for (const auto& [mode, warns] : cases) {
    const auto parsed = parse_words({"enroll", "--server", "https://s", "--code", "C", "--support-mode", mode});
    ASSERT_TRUE(parsed.cli) << mode << parsed.err;
    EXPECT_EQ(std::get<cli::Enroll>(parsed.cli->command).support_mode, mode);
    if (warns) {
      EXPECT_EQ(parsed.warnings, "warning: --support-mode \"" + mode +
                                     "\" is neither \"persistent\" nor \"ad_hoc\"; the device enrolls as "
                                     "persistent\n");
    } else {
      EXPECT_EQ(parsed.warnings, "") << mode;
    }
  }
}

TEST(CommandLine, InstallWarnsWhenItsConfigurationIsMissing) {
  testing::TempDir dir;
  testing::write_file(dir / "agent.toml", "server_url = \"https://s\"\n");
  EXPECT_EQ(cli::install_warnings(cli::Install{std::nullopt, dir / "agent.toml"}), "");
  const auto missing = dir / "absent.toml";
  EXPECT_EQ(cli::install_warnings(cli::Install{std::nullopt, missing}),
            "warning: there is no configuration at " + missing.string() +
                ": the service will fail to start until `vimo-agent enroll` writes one (enroll before install)\n");
}

TEST(CommandLine, SubcommandsThatChangeTheMacRefuseOutsideTheSimulatedMac) {
  const std::vector<std::pair<std::vector<std::string>, std::string>> cases = {
      {{"install"}, "install"},
      {{"install", "--binary", "/bin/true", "--config", "/nonexistent"}, "install"},
      {{"uninstall"}, "uninstall"},
      {{"enroll", "--server", "https://127.0.0.1:1", "--code", "C"}, "enroll"},
      {{"enroll", "--server", "https://127.0.0.1:1", "--code", "-"}, "enroll"},
  };
  for (const auto& [args, name] : cases) {
    std::vector<std::string> argv = {testing::agent_binary()};
    argv.insert(argv.end(), args.begin(), args.end());
    for (const auto& marker : std::vector<std::optional<std::string>>{std::nullopt, "0", "", "yes"}) {
      const auto out = testing::run_process(argv, {{"VIMO_SANDBOX", marker}, {"VIMO_LOG", "off"}}, "CODE\n");
      EXPECT_EQ(out.status, 1) << name;
      EXPECT_EQ(out.err, "Error: refusing to run `vimo-agent " + name +
                             "` on a host that is not a Mac: this build changes only the simulated Mac (run it "
                             "inside tests/sandbox/run)\n")
          << out.err;
    }
  }
}

TEST(EnrollmentCodeInput, ReadsOneLineWithoutItsEnding) {
  struct Case {
    std::string input;
    std::string code;
    std::string left_unread;
  };
  const std::vector<Case> cases = {
      {"ABC-123\n", "ABC-123", ""},
      {"ABC-123\r\n", "ABC-123", ""},
      {"ABC-123", "ABC-123", ""},
      {"ABC-123\nnext line\n", "ABC-123", "next line\n"},
      {"  spaced code \n", "  spaced code ", ""},
      {"c\u00f3digo\n", "c\u00f3digo", ""},
      {std::string(cli::kMaxCodeBytes, 'k') + "\n", std::string(cli::kMaxCodeBytes, 'k'), ""},
      {std::string(cli::kMaxCodeBytes, 'k'), std::string(cli::kMaxCodeBytes, 'k'), ""},
  };
  for (const auto& c : cases) {
    FilledPipe pipe(c.input, true);
    auto code = cli::read_code(pipe.read_end, std::chrono::seconds(30));
    ASSERT_TRUE(code.ok()) << c.code.substr(0, 20) << ": " << code.error().chain_text();
    EXPECT_EQ(code->view(), c.code);
    EXPECT_EQ(pipe.rest(), c.left_unread);
  }
}

TEST(EnrollmentCodeInput, RefusesWhatIsNoCode) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", "no enrollment code on standard input"},
      {"\n", "no enrollment code on standard input"},
      {"\r\n", "no enrollment code on standard input"},
      {std::string(cli::kMaxCodeBytes + 1, 'k') + "\n",
       "the enrollment code on standard input is longer than 4096 bytes"},
      {std::string(cli::kMaxCodeBytes + 1, 'k'), "the enrollment code on standard input is longer than 4096 bytes"},
      {"x\xff\xfe\n", "the enrollment code on standard input is not valid UTF-8 text"},
  };
  for (const auto& [input, text] : cases) {
    FilledPipe pipe(input, true);
    auto code = cli::read_code(pipe.read_end, std::chrono::seconds(30));
    ASSERT_FALSE(code.ok()) << text;
    EXPECT_EQ(code.error().chain_text(), text);
  }
}

TEST(EnrollmentCodeInput, SilentInputEndsAtTheLimit) {
  // The writer stays open and never ends the line.
  for (const std::string& partial : {std::string(), std::string("ABC")}) {
    FilledPipe pipe(partial, false);
    const auto start = std::chrono::steady_clock::now();
    auto code = cli::read_code(pipe.read_end, std::chrono::milliseconds(200));
    ASSERT_FALSE(code.ok());
    EXPECT_EQ(code.error().chain_text(), "no enrollment code on standard input within 200 ms");
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(200));
  }
}

}  // namespace
}  // namespace vimo
