// The command line as an administrator meets it: the built executable run as a child.
#include "src/cli.h"

#include <gtest/gtest.h>

#include "tests/support/process.h"

namespace vimo {
namespace {

using testing::run_agent;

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

}  // namespace
}  // namespace vimo
