// The shell command of a terminal: the user, the shell, the terminal type and the directory.
#include "src/admin/terminal_shell.h"

#include <gtest/gtest.h>

#include "tests/support/scoped_env.h"
#include "tests/support/temp_dir.h"

namespace vimo {
namespace {

namespace fs = std::filesystem;
using testing::ScopedEnv;

TEST(TerminalUser, CurrentDefaultAndBlanksMeanTheAgentsOwnUser) {
  const std::pair<std::optional<std::string>, std::optional<std::string>> cases[] = {
      {std::nullopt, std::nullopt}, {"Default", std::nullopt}, {"  current ", std::nullopt},
      {"   ", std::nullopt},        {"", std::nullopt},        {"CURRENT", std::nullopt},
      {" root ", "root"},           {"defaults", "defaults"},  {"cur rent", "cur rent"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(normalize_terminal_user(in), out) << in.value_or("<none>");
  EXPECT_EQ(terminal_user_label(std::nullopt), "agent default");
  EXPECT_EQ(terminal_user_label("bob"), "bob");
}

class ShellCommandTest : public ::testing::Test {
 protected:
  ShellOptions options() {
    ShellOptions o;
    o.system_terminfo_dirs = {dir_ / "system"};
    o.sudo = (dir_ / "sudo").string();
    return o;
  }
  void add_terminfo(const fs::path& dir, const std::string& sub, const std::string& name) {
    fs::create_directories(dir / sub);
    testing::write_file(dir / sub / name, "x");
  }

  testing::TempDir dir_;
  ScopedEnv terminfo_{"TERMINFO", std::nullopt};
  ScopedEnv terminfo_dirs_{"TERMINFO_DIRS", std::nullopt};
  ScopedEnv home_{"HOME", dir_.path().string()};
  ScopedEnv cwd_{"VIMO_TERMINAL_CWD", std::nullopt};
  ScopedEnv shell_{"SHELL", "/bin/bash"};
  ScopedEnv term_{"TERM", "inherited"};
};

TEST_F(ShellCommandTest, TheTerminalTypeIsTheFirstCandidateWithAnEntry) {
  EXPECT_EQ(select_terminal_type(options()), "dumb");
  add_terminfo(dir_ / "system", "76", "vt100");  // the hex form of "v"
  EXPECT_EQ(select_terminal_type(options()), "vt100");
  add_terminfo(dir_ / "listed", "x", "xterm");
  ScopedEnv dirs("TERMINFO_DIRS", ":" + (dir_ / "none").string() + ":" + (dir_ / "listed").string());
  EXPECT_EQ(select_terminal_type(options()), "xterm");
  add_terminfo(dir_ / ".terminfo", "73", "screen-256color");
  EXPECT_EQ(select_terminal_type(options()), "screen-256color");
  add_terminfo(dir_ / "own", "x", "xterm-256color");
  ScopedEnv own("TERMINFO", (dir_ / "own").string());
  EXPECT_EQ(select_terminal_type(options()), "xterm-256color");
  // A directory is not an entry.
  fs::remove(dir_ / "own" / "x" / "xterm-256color");
  fs::create_directories(dir_ / "own" / "x" / "xterm-256color");
  EXPECT_EQ(select_terminal_type(options()), "screen-256color");
}

TEST_F(ShellCommandTest, TheShellComesFromShellUnlessItIsSh) {
  struct Case {
    std::optional<std::string> shell;
    std::string program;
  };
  const Case cases[] = {{"/bin/bash", "/bin/bash"}, {"/bin/sh", "/bin/zsh"},          {std::nullopt, "/bin/zsh"},
                        {"", "/bin/zsh"},           {"/usr/bin/shx", "/usr/bin/shx"}, {"/bin/\xff", "/bin/zsh"}};
  for (const auto& c : cases) {
    ScopedEnv shell("SHELL", c.shell);
    auto command = select_terminal_term(std::nullopt, options());
    ASSERT_TRUE(command.ok());
    EXPECT_EQ(command->program, c.program) << c.shell.value_or("<unset>");
    EXPECT_TRUE(command->args.empty());
  }
}

TEST_F(ShellCommandTest, TheEnvironmentSetsTermAndTheDirectoryFallsBackToTmp) {
  auto command = select_terminal_term(std::nullopt, options());
  ASSERT_TRUE(command.ok());
  EXPECT_EQ(std::count(command->env.begin(), command->env.end(), "TERM=dumb"), 1);
  EXPECT_EQ(std::count(command->env.begin(), command->env.end(), "TERM=inherited"), 0);
  EXPECT_EQ(command->cwd, dir_.path());
  {
    ScopedEnv cwd("VIMO_TERMINAL_CWD", (dir_ / "missing").string());
    EXPECT_EQ(select_terminal_term(std::nullopt, options())->cwd, dir_.path());
  }
  {
    ScopedEnv cwd("VIMO_TERMINAL_CWD", "/");
    EXPECT_EQ(select_terminal_term(std::nullopt, options())->cwd, "/");
  }
  ScopedEnv home("HOME", std::nullopt);
  EXPECT_EQ(select_terminal_term(std::nullopt, options())->cwd, "/tmp");
}

TEST_F(ShellCommandTest, AnotherUserIsProbedThroughSudoFirst) {
  testing::write_executable(dir_ / "sudo",
                            "#!/bin/sh\n"
                            "echo \"$@\" >> \"$(dirname \"$0\")/calls\"\n"
                            "[ \"$2\" = root ] && exit 0\n"
                            "printf 'sudo: unknown user %s\\n\\377' \"$2\" >&2; exit 1\n");
  auto root = select_terminal_term("root", options());
  ASSERT_TRUE(root.ok()) << root.error().chain_text();
  EXPECT_EQ(root->program, (dir_ / "sudo").string());
  EXPECT_EQ(root->args, (std::vector<std::string>{"-u", "root", "-H", "--", "/bin/bash"}));
  EXPECT_EQ(testing::read_file(dir_ / "calls"), "-u root -H -- true\n");

  auto missing = select_terminal_term("x", options());
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().chain_text(), "user 'x' not available: sudo: unknown user x\n\xef\xbf\xbd");

  ShellOptions no_sudo = options();
  no_sudo.sudo = (dir_ / "no-such-sudo").string();
  auto unstartable = select_terminal_term("root", no_sudo);
  ASSERT_FALSE(unstartable.ok());
  EXPECT_EQ(unstartable.error().chain_text(), "user 'root' not available: No such file or directory (os error 2)");
}

}  // namespace
}  // namespace vimo
