// The clipboard through the simulated Mac's pbcopy and pbpaste, which keep it in the stand-in
// directory's `clipboard` file.
#include <signal.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "src/platform/macos/clipboard.h"
#include "src/platform/macos/input.h"

#include "tests/support/eventually.h"
#include "tests/support/temp_dir.h"

namespace vimo::platform {
namespace {

namespace fs = std::filesystem;

const fs::path kStandin = "/var/lib/vimo-standin";

class ClipboardSandboxTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::remove(kStandin / "clipboard");
    fs::remove(kStandin / "pbpaste_exit");
  }
  void TearDown() override { SetUp(); }
};

TEST_F(ClipboardSandboxTest, AMebibyteOfNonAsciiTextRoundTrips) {
  std::string text;
  while (text.size() < (1u << 20)) text += "\xc3\xa9t\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80\n";
  MacInputInjector injector;
  ASSERT_TRUE(injector.clipboard_set(text).ok());
  EXPECT_EQ(testing::read_file(kStandin / "clipboard"), text);
  auto back = injector.clipboard_get();
  ASSERT_TRUE(back.ok()) << back.error().chain_text();
  ASSERT_TRUE(back->has_value());
  EXPECT_EQ(back->value().size(), text.size());
  EXPECT_TRUE(**back == text);
}

TEST_F(ClipboardSandboxTest, WhatPbpasteGivesIsTakenAsItIs) {
  // Empty: the empty text, not none.
  auto empty = clipboard_text();
  ASSERT_TRUE(empty.ok());
  EXPECT_EQ(*empty, std::optional<std::string>(""));
  // Not trimmed; invalid bytes replaced.
  testing::write_file(kStandin / "clipboard", "  line\n\xff\n");
  EXPECT_EQ(*clipboard_text(), std::optional<std::string>("  line\n\xef\xbf\xbd\n"));
  // An unsuccessful pbpaste is no text and no error.
  testing::write_file(kStandin / "pbpaste_exit", "1\n");
  auto none = clipboard_text();
  ASSERT_TRUE(none.ok());
  EXPECT_EQ(*none, std::nullopt);
}

TEST_F(ClipboardSandboxTest, MissingToolsAreErrorsNamingThem) {
  for (const char* tool : {"/usr/bin/pbcopy", "/usr/bin/pbpaste"}) {
    const fs::path saved = std::string(tool) + ".saved";
    fs::rename(tool, saved);
    auto set = set_clipboard_text("x");
    auto get = clipboard_text();
    fs::rename(saved, tool);
    // One text each, the cause folded into it.
    if (std::string(tool).ends_with("pbcopy")) {
      ASSERT_FALSE(set.ok());
      EXPECT_EQ(set.error().chain(),
                std::vector<std::string>{"spawning pbcopy: No such file or directory (os error 2)"});
    } else {
      ASSERT_FALSE(get.ok());
      EXPECT_EQ(get.error().chain(),
                std::vector<std::string>{"running pbpaste: No such file or directory (os error 2)"});
    }
  }
}

TEST_F(ClipboardSandboxTest, APbcopyThatDoesNotTakeTheTextIsAWriteFailureAndIsStopped) {
  // The agent ignores SIGPIPE, so a closed pipe is an error value.
  struct IgnoreSigpipe {
    IgnoreSigpipe() : old(std::signal(SIGPIPE, SIG_IGN)) {}
    ~IgnoreSigpipe() { std::signal(SIGPIPE, old); }
    void (*old)(int);
  } ignore;
  const fs::path pid_file = kStandin / "pbcopy.pid";
  struct Case {
    const char* name;
    std::string script;
    std::string error;
  };
  const Case cases[] = {
      {"ends before reading", "#!/bin/sh\nexit 0\n", "writing to pbcopy: Broken pipe (os error 32)"},
      {"never reads", "#!/bin/sh\necho $$ > " + pid_file.string() + "\nexec tail -f /dev/null\n",
       "writing to pbcopy: Connection timed out (os error 110)"},
  };
  const fs::path tool = "/usr/bin/pbcopy";
  const fs::path saved = "/usr/bin/pbcopy.saved";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(pid_file);
    fs::rename(tool, saved);
    testing::write_file(tool, c.script);
    fs::permissions(tool, static_cast<fs::perms>(0755));
    // More than a pipe holds, so the text cannot have gone in before the tool ended or stalled.
    auto set = set_clipboard_text(std::string(1 << 20, 'x'), std::chrono::milliseconds(300));
    fs::remove(tool);
    fs::rename(saved, tool);
    ASSERT_FALSE(set.ok());
    EXPECT_EQ(set.error().chain(), std::vector<std::string>{c.error});
    EXPECT_FALSE(fs::exists(kStandin / "clipboard"));
    if (fs::exists(pid_file)) {
      // The stalled tool is stopped with the call, not left behind.
      const pid_t pid = std::stoi(testing::read_file(pid_file));
      EXPECT_TRUE(vimo::testing::eventually([&] { return ::kill(pid, 0) != 0; }, std::chrono::seconds(10)));
      fs::remove(pid_file);
    }
  }
}

}  // namespace
}  // namespace vimo::platform
