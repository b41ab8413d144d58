#include "src/lifecycle/app_bundle.h"

#include <unistd.h>

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "tests/support/process.h"
#include "tests/support/temp_dir.h"

namespace vimo::install {
namespace {

namespace fs = std::filesystem;

using vimo::testing::read_file;

class AppBundleTest : public ::testing::Test {
 protected:
  void SetUp() override { layout_.bundle = root_ / "Applications" / "VimoAgent.app"; }

  vimo::testing::TempDir dir_;
  const fs::path root_ = dir_.path();
  AppBundleLayout layout_;
};

TEST_F(AppBundleTest, WritesTheLayoutAndBothPropertyLists) {
  ASSERT_TRUE(prepare_app_bundle(layout_).ok());
  EXPECT_TRUE(fs::is_directory(layout_.bundle / "Contents" / "MacOS"));
  EXPECT_TRUE(fs::is_directory(layout_.bundle / "Contents" / "Resources"));
  EXPECT_EQ(read_file(layout_.bundle / "Contents" / "Info.plist"), info_plist_text());
  EXPECT_EQ(read_file(layout_.bundle / "Contents" / "Resources" / "vimo-agent.entitlements"), entitlements_text());
  EXPECT_EQ(info_plist_text().size(), 772u);
  EXPECT_EQ(entitlements_text().size(), 264u);

  auto parsed = vimo::testing::run_process(
      {"/usr/bin/python3", "-c",
       "import plistlib,sys\n"
       "i=plistlib.load(open(sys.argv[1],'rb')); e=plistlib.load(open(sys.argv[2],'rb'))\n"
       "print(i['CFBundleIdentifier'], i['CFBundleExecutable'], i['LSUIElement'], i['CFBundleDisplayName'])\n"
       "print(e)",
       layout_.info_plist().string(), layout_.entitlements().string()});
  EXPECT_EQ(parsed.status, 0) << parsed.err;
  EXPECT_EQ(parsed.out,
            "com.vimo.agent vimo-agent True Vimo Agent\n"
            "{'com.apple.security.cs.disable-library-validation': True}\n");
}

TEST_F(AppBundleTest, RewritesBothFilesAndKeepsExistingDirectories) {
  fs::create_directories(layout_.executable_dir());
  { std::ofstream(layout_.executable_dir() / "vimo-agent") << "binary"; }
  fs::create_directories(layout_.resources_dir());
  { std::ofstream(layout_.info_plist()) << "stale, and longer than nothing at all"; }
  { std::ofstream(layout_.entitlements()) << "stale"; }
  ASSERT_TRUE(prepare_app_bundle(layout_).ok());
  EXPECT_EQ(read_file(layout_.info_plist()), info_plist_text());
  EXPECT_EQ(read_file(layout_.entitlements()), entitlements_text());
  EXPECT_EQ(read_file(layout_.executable()), "binary");
}

TEST_F(AppBundleTest, FailuresNameTheDirectoryOrFile) {
  // A regular file where the bundle's parent should be.
  { std::ofstream(root_ / "Applications") << "not a directory"; }
  auto dir_failure = prepare_app_bundle(layout_);
  ASSERT_FALSE(dir_failure.ok());
  EXPECT_EQ(dir_failure.error().chain(),
            (std::vector<std::string>{fmt::format("creating {}", layout_.executable_dir().string()),
                                      "Not a directory (os error 20)"}));
  fs::remove(root_ / "Applications");

  // A directory where the information file should be.
  fs::create_directories(layout_.info_plist());
  auto file_failure = prepare_app_bundle(layout_);
  ASSERT_FALSE(file_failure.ok());
  EXPECT_EQ(file_failure.error().chain_text(),
            fmt::format("writing {}: Is a directory (os error 21)", layout_.info_plist().string()));
  EXPECT_FALSE(fs::exists(layout_.entitlements()));
}

TEST(CodesignArgsTest, EntitlementsOnlyWhenGiven) {
  EXPECT_EQ(codesign_args("AB12", "/x/exe", fs::path("/x/e.entitlements")),
            (std::vector<std::string>{"--force", "--sign", "AB12", "--entitlements", "/x/e.entitlements", "/x/exe"}));
  EXPECT_EQ(codesign_args("AB12", "/x.app", std::nullopt),
            (std::vector<std::string>{"--force", "--sign", "AB12", "/x.app"}));
}

TEST(RunCodesignTest, EmptyArgumentListNamesUnknownPath) {
  if (fs::exists("/usr/bin/codesign")) GTEST_SKIP() << "this host has a codesign";
  auto status = run_codesign({});
  ASSERT_FALSE(status.ok());
  EXPECT_EQ(status.error().chain_text(), "running codesign for unknown path: No such file or directory (os error 2)");
}

TEST(SigningIdentityScriptTest, KeepsThePasswordOffCommandLinesItControls) {
  const std::string script(signing_identity_script());
  EXPECT_EQ(script.find("pass:"), std::string::npos);
  EXPECT_NE(script.find("-passout env:VIMO_P12_PASSWORD"), std::string::npos);
  EXPECT_NE(script.find("set -euo pipefail"), std::string::npos);
}

}  // namespace
}  // namespace vimo::install
