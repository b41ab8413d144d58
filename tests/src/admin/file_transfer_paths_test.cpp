#include "src/admin/file_transfer_paths.h"

#include <filesystem>
#include <string>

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
