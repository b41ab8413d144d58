#include "src/lifecycle/install.h"

#include <unistd.h>

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "tests/support/build_paths.h"
#include "tests/support/process.h"
#include "tests/support/temp_dir.h"

namespace vimo::install {
namespace {

namespace fs = std::filesystem;

using vimo::testing::read_file;

// The program arguments of a property list, as Python's plistlib reads them.
std::string plistlib_arguments(const std::string& plist_text) {
  vimo::testing::TempDir dir;
  const fs::path file = dir / "com.vimo.agent.plist";
  vimo::testing::write_file(file, plist_text);
  auto out = vimo::testing::run_process(
      {"/usr/bin/python3", "-c",
       "import plistlib,sys; d=plistlib.load(open(sys.argv[1],'rb')); print('|'.join(d['ProgramArguments']))",
       file.string()});
  EXPECT_EQ(out.status, 0) << out.err;
  return out.out;
}

TEST(LaunchDaemonPlistTest, PrintSubcommandMatchesTheGoldenText) {
  const std::string golden =
      read_file(std::string(vimo::testing::fixtures_dir()) + "/install/print_launchdaemon_plist.golden");
  EXPECT_EQ(launchdaemon_plist(fs::path(kBundleExecutable), std::nullopt), golden);
  // It needs no root and touches nothing, so it runs here as it is.
  auto out = vimo::testing::run_agent({"print-launchdaemon-plist"}, {{"VIMO_LOG", "off"}});
  EXPECT_EQ(out.status, 0) << out.err;
  EXPECT_EQ(out.out, golden);
}

TEST(LaunchDaemonPlistTest, ConfigPathIsKeptVerbatimAndEscaped) {
  struct Case {
    const char* config;
    const char* xml;
    const char* read_back;
  };
  const Case cases[] = {
      {"/Library/Application Support/vimo/agent.toml", "<string>/Library/Application Support/vimo/agent.toml</string>",
       "/Library/Application Support/vimo/agent.toml"},
      {"./agent.toml", "<string>./agent.toml</string>", "./agent.toml"},
      {"/tmp/a&b<c>.toml", "<string>/tmp/a&amp;b&lt;c&gt;.toml</string>", "/tmp/a&b<c>.toml"},
  };
  for (const auto& c : cases) {
    const std::string text =
        launchdaemon_plist("/Applications/VimoAgent.app/Contents/MacOS/vimo-agent", fs::path(c.config));
    EXPECT_NE(
        text.find(fmt::format("        <string>run</string>\n        <string>--config</string>\n        {}\n", c.xml)),
        std::string::npos)
        << text;
    EXPECT_EQ(plistlib_arguments(text),
              fmt::format("/Applications/VimoAgent.app/Contents/MacOS/vimo-agent|run|--config|{}\n", c.read_back));
  }
}

TEST(IsAppBundleBinaryTest, ComparesComponentByComponent) {
  const struct {
    const char* path;
    bool expected;
  } cases[] = {
      {"/Applications/VimoAgent.app/Contents/MacOS/vimo-agent", true},
      {"/Applications//VimoAgent.app/Contents/MacOS/vimo-agent", true},
      {"/Applications/VimoAgent.app/Contents/MacOS/vimo-agent/", false},
      {"/Applications/VimoAgent.app/Contents/MacOS/vimo-agent2", false},
      {"Applications/VimoAgent.app/Contents/MacOS/vimo-agent", false},
      {"/usr/local/bin/vimo-agent", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_app_bundle_binary(c.path), c.expected) << c.path;
}

TEST(InstallSummaryTest, ExactLines) {
  EXPECT_EQ(install_summary({}),
            "Vimo Agent installed as a LaunchDaemon (system/com.vimo.agent).\n"
            "App bundle: /Applications/VimoAgent.app\n"
            "Binary:     /Applications/VimoAgent.app/Contents/MacOS/vimo-agent\n"
            "Plist:      /Library/LaunchDaemons/com.vimo.agent.plist\n"
            "\n"
            "\xE2\x9A\xA0\xEF\xB8\x8F  IMPORTANT: Open System Settings \xE2\x86\x92 Privacy & Security \xE2\x86\x92\n"
            "   Screen Recording and enable Vimo Agent.\n"
            "   Also enable it under Accessibility and Input Monitoring.\n"
            "   Then restart the daemon:\n"
            "   sudo launchctl kickstart -k system/com.vimo.agent\n");
  EXPECT_EQ(uninstall_summary({}),
            "Vimo Agent LaunchDaemon uninstalled.\n"
            "Removed: /Applications/VimoAgent.app\n"
            "Removed: /Library/LaunchDaemons/com.vimo.agent.plist\n");
}

TEST(InstallTest, StopsWhenTheBundleCannotBePrepared) {
  // A bundle below a regular file cannot be created; nothing after that step runs.
  if (geteuid() != 0) GTEST_SKIP() << "needs root to get past the root check";
  vimo::testing::TempDir temp;
  const fs::path dir = temp.path();
  vimo::testing::write_file(dir / "file", "x");
  InstallLayout layout;
  layout.bundle.bundle = dir / "file" / "VimoAgent.app";
  layout.plist = dir / "com.vimo.agent.plist";
  layout.link = dir / "bin" / "vimo-agent";
  auto status = install(
      std::nullopt, std::nullopt, [] { return Result<fs::path>(fs::path("/proc/self/exe")); }, layout);
  ASSERT_FALSE(status.ok());
  EXPECT_EQ(status.error().chain_text(),
            fmt::format("creating {}: Not a directory (os error 20)", layout.bundle.executable_dir().string()));
  EXPECT_FALSE(fs::exists(layout.plist));
  EXPECT_FALSE(fs::exists(dir / "bin"));
}

TEST(InstallTest, WithoutABinaryTheErrorOfLocatingItselfIsKeptUnderItsContext) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to get past the root check";
  vimo::testing::TempDir temp;
  InstallLayout layout;
  layout.bundle.bundle = temp / "VimoAgent.app";
  layout.plist = temp / "com.vimo.agent.plist";
  layout.link = temp / "bin" / "vimo-agent";
  auto status = install(
      std::nullopt, std::nullopt, [] { return Result<fs::path>(AgentError::from_errno(EACCES)); }, layout);
  ASSERT_FALSE(status.ok());
  EXPECT_EQ(status.error().chain(),
            (std::vector<std::string>{"locating current executable", "Permission denied (os error 13)"}));
  EXPECT_FALSE(fs::exists(layout.bundle.bundle));
  EXPECT_FALSE(fs::exists(layout.plist));
}

}  // namespace
}  // namespace vimo::install
