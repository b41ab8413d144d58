#include "src/admin/file_transfer_paths.h"

#include <cerrno>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/scoped_env.h"
#include "tests/support/temp_dir.h"

namespace vimo::files {
namespace {

using vimo::testing::ScopedEnv;
using vimo::testing::TempDir;

TEST(UploadName, RelativeBelowTheDestinationOrRefused) {
  const std::pair<std::string, std::string> cases[] = {
      {"../x", "upload name must not contain '..': ../x"},
      {"a/../b", "upload name must not contain '..': a/../b"},
      {"a/ .. /b", "upload name must not contain '..': a/ .. /b"},
      {"C:\\temp\\x", "upload name must be relative: C:\\temp\\x"},
      {"./", "upload name resolves to nothing: ./"},
      {"   ", "upload name resolves to nothing:    "},
      {"", "upload name resolves to nothing: "},
      {"/etc/hosts", "=etc/hosts"},
      {"a\\b\\c.txt", "=a/b/c.txt"},
      {"...", "=..."},
      {" docs //./ report.pdf ", "=docs/report.pdf"},
  };
  for (const auto& [name, expected] : cases) {
    auto r = validate_upload_name(name);
    EXPECT_EQ(r.ok() ? "=" + r->string() : r.error().chain_text(), expected) << name;
  }
}

TEST(AbsolutePath, MustStartAtTheRootWithoutDotDot) {
  EXPECT_EQ(validate_absolute_path("tmp/x").error().chain_text(), "path must be absolute: tmp/x");
  EXPECT_EQ(validate_absolute_path("").error().chain_text(), "path must be absolute: ");
  EXPECT_EQ(validate_absolute_path("/a/../b").error().chain_text(), "path must not contain '..': /a/../b");
  EXPECT_EQ(validate_absolute_path("/a/..").error().chain_text(), "path must not contain '..': /a/..");
  EXPECT_TRUE(validate_absolute_path("//a/./b/..c").ok());
}

// The system reads a path up to its first NUL: a text holding one would be checked as itself and
// acted on as its beginning ("/\0x" is "/" to the system), so it is refused before anything else.
TEST(PathRules, ANulCharacterIsRefusedWhereverItStands) {
  using namespace std::string_literals;
  const std::pair<std::string, std::string> paths[] = {
      {"/\0x"s, R"(path must not contain a NUL character: "/\0x")"},
      {"/probe/sacrificial\0/x"s, R"(path must not contain a NUL character: "/probe/sacrificial\0/x")"},
      {"/a/b\0"s, R"(path must not contain a NUL character: "/a/b\0")"},
      {"\0/a"s, R"(path must not contain a NUL character: "\0/a")"},
      {"rel\0/../x"s, R"(path must not contain a NUL character: "rel\0/../x")"},
  };
  for (const auto& [path, expected] : paths) {
    auto r = validate_absolute_path(path);
    EXPECT_EQ(r.ok() ? "accepted" : r.error().chain_text(), expected);
  }
  const std::pair<std::string, std::string> names[] = {
      {"a\0b"s, R"(upload name must not contain a NUL character: "a\0b")"},
      {"\0"s, R"(upload name must not contain a NUL character: "\0")"},
      {"dir/\0/../x"s, R"(upload name must not contain a NUL character: "dir/\0/../x")"},
  };
  for (const auto& [name, expected] : names) {
    auto r = validate_upload_name(name);
    EXPECT_EQ(r.ok() ? "accepted" : r.error().chain_text(), expected);
    EXPECT_FALSE(refuse_nul(name, "upload name").ok());
  }
  EXPECT_TRUE(refuse_nul("plain name", "upload name").ok());
}

TEST(DefaultNames, LastOrdinaryComponentOrTheFallback) {
  const std::pair<std::string, std::string> cases[] = {
      {"docs/report.pdf", "report.pdf"},
      {"/a//b/./", "b"},
      {"", "upload.bin"},
      {"/", "upload.bin"},
      {".", "upload.bin"},
      {"a/..", "upload.bin"},
      {"bad\xff", "upload.bin"},
      {"a\\b", "a\\b"},
  };
  for (const auto& [path, expected] : cases) EXPECT_EQ(default_upload_name(path), expected) << path;
  EXPECT_EQ(download_name("/"), "download");
  EXPECT_EQ(download_name("/srv/logs/"), "logs");
}

TEST(DefaultTransferDir, DesktopThenTmpdirThenTmp) {
  TempDir home;
  ScopedEnv home_env("HOME", home.path().string());
  ScopedEnv tmp_env("TMPDIR", "/var/tmp/x");
  EXPECT_EQ(default_transfer_dir(), "/var/tmp/x");
  std::filesystem::create_directory(home / "Desktop");
  EXPECT_EQ(default_transfer_dir(), home / "Desktop");
  {
    ScopedEnv bad_home("HOME", "/nonexistent\xff");
    ScopedEnv no_tmp("TMPDIR", std::nullopt);
    EXPECT_EQ(default_transfer_dir(), "/tmp");
  }
}

TEST(MibText, OneDigitAfterThePoint) {
  EXPECT_EQ(mib_text(134'217'729), "128.0");
  EXPECT_EQ(mib_text(52'428'801), "50.0");
  EXPECT_EQ(mib_text(209'715'200), "200.0");
  EXPECT_EQ(mib_text(1'572'864), "1.5");
}

}  // namespace
}  // namespace vimo::files

namespace vimo::files {
namespace {

// A message that quotes a long server text has the quotes clipped and the reason after them
// kept; a message that fits is left byte for byte.
TEST(ResultMessage, ClipsTheEchoedTextAndKeepsTheCause) {
  const std::string path = "/" + std::string(65'536, 'a');
  const std::string cause = "File name too long (os error 36)";
  struct Case {
    std::string message;
    std::string prefix;  // what the clipped message starts with
    std::string suffix;  // and ends with
  };
  const std::vector<Case> cases = {
      {"creating directory " + path + ": " + cause, "creating directory /aaa", "a...: " + cause},
      {"Created " + path, "Created /aaa", "a..."},
      {"stat \"" + path + "\": " + cause, "stat \"/aaa", "a...\": " + cause},
      {path + " is a directory; pass recursive=true to delete it", "/aaa",
       "a... is a directory; pass recursive=true to delete it"},
      {"copying " + path + " to " + path + ": " + cause, "copying /aaa", "a...: " + cause},
  };
  for (const Case& c : cases) {
    const std::string clipped = result_message(c.message, {path});
    EXPECT_LE(clipped.size(), kResultMessageLimit) << c.prefix;
    EXPECT_GE(clipped.size(), kResultMessageLimit - 64) << c.prefix;  // the room is used for the path
    EXPECT_TRUE(clipped.starts_with(c.prefix)) << clipped.substr(0, 64);
    EXPECT_TRUE(clipped.ends_with(c.suffix)) << clipped.substr(clipped.size() - 96);
  }
  const std::string fits = "creating directory /x: " + cause;
  EXPECT_EQ(result_message(fits, {"/x"}), fits);
  EXPECT_EQ(result_message(error_from_message(fits), {"/x"}), fits);
}

TEST(ResultMessage, AnErrorKeepsItsCauseWhenNoEchoIsKnown) {
  const std::string server_text(20'000, 's');
  const AgentError error = AgentError::from_errno(ENOSPC).context("moving /tmp/in/x into place").context(server_text);
  const std::string clipped = result_message(error);
  EXPECT_LE(clipped.size(), kResultMessageLimit);
  EXPECT_TRUE(clipped.starts_with("sss"));
  EXPECT_TRUE(clipped.ends_with("s...: No space left on device (os error 28)")) << clipped.substr(clipped.size() - 80);
  // The echo given: its quote is clipped, the rest of the chain kept whole.
  const std::string echoed = result_message(error, {server_text});
  EXPECT_TRUE(echoed.ends_with("s...: moving /tmp/in/x into place: No space left on device (os error 28)"));
  // A plain message with nothing known to clip is cut at its end, as before.
  const std::string plain(10'000, 'p');
  EXPECT_EQ(result_message(plain), plain.substr(0, kResultMessageLimit) + "...");
}

}  // namespace
}  // namespace vimo::files
