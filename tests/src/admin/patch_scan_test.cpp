// The patch scan: the two listings' parsing, and what the scan makes of tools that fail.
#include "src/admin/patch_scan.h"

#include <gtest/gtest.h>

#include "tests/support/temp_dir.h"

namespace vimo {
namespace {

using namespace std::chrono_literals;

PendingPatch os_patch(std::string id, std::string title, std::optional<std::string> version, bool reboot) {
  PendingPatch p;
  p.patch_id = std::move(id);
  p.title = std::move(title);
  p.categories = {"macOS Update"};
  p.reboot_required = reboot;
  p.app_available_version = std::move(version);
  return p;
}

TEST(SoftwareupdateList, ReadsLabelsTitlesVersionsAndTheRestartFlag) {
  struct Case {
    const char* name;
    std::string output;
    std::vector<PendingPatch> expected;
  };
  const Case cases[] = {
      {"restart on the title line is not looked at",
       "Software Update Tool\n\nFinding available software\n* Label: X-1\n"
       "\tTitle: Y Update, Version: 2.0, Size: 10K, Recommended: YES, Action: restart,\n",
       {os_patch("Label: X-1", "Y Update", "2.0", false)}},
      {"a separate restart line sets it",
       "* Label: X-1\r\n\tTitle: Y Update, Version: 2.0\r\n\tAction: restart\r\n",
       {os_patch("Label: X-1", "Y Update", "2.0", true)}},
      {"the last Title item wins", "**  L\nTitle: A, Title: B\n", {os_patch("L", "B", std::nullopt, false)}},
      {"without a Title item the first item is the title",
       "* L\nTitle: Plain, Version: 1\n",
       {os_patch("L", "Plain", "1", false)}},
      {"a star line without a title line is dropped",
       "* A\n* B\nTitle: T\n",
       {os_patch("B", "T", std::nullopt, false)}},
      {"an empty first item leaves the title unset",
       "* A\nTitle: , Version: 3\n* B\nTitle: T2\n",
       {os_patch("B", "T2", std::nullopt, false)}},
      {"a later title line fills it", "* A\nTitle: , Version: 3\nTitle: T\n", {os_patch("A", "T", "3", false)}},
      {"an empty label is kept", "*\nTitle: T\n", {os_patch("", "T", std::nullopt, false)}},
      {"nothing offered", "Software Update Tool\n\nFinding available software\n", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_softwareupdate_list(c.output), c.expected) << c.name;
}

TEST(BrewOutdated, ReadsFormulaeThenCasks) {
  const auto patches = parse_brew_outdated(R"( {
    "formulae": [
      {"name": "wget", "installed_versions": ["1.21", "1.20"], "current_version": "1.24", "pinned": false},
      {"installed_versions": ["1"]},
      "jq",
      {"name": "jq", "installed_versions": [], "current_version": 7},
      {"name": "curl", "installed_versions": [8]}
    ],
    "casks": [
      {"name": "firefox", "installed_version": "120.0", "current_version": "121.0"},
      {"name": "zoom", "installed_versions": ["5"]}
    ]
  } )");
  ASSERT_EQ(patches.size(), 5u);
  PendingPatch wget;
  wget.patch_id = "3pp:homebrew.wget";
  wget.title = "wget";
  wget.categories = {"Homebrew Formula"};
  wget.patch_type = PatchType::ThirdParty;
  wget.app_name = "wget";
  wget.app_publisher = "Homebrew";
  wget.app_current_version = "1.21";
  wget.app_available_version = "1.24";
  wget.app_key = "homebrew.wget";
  wget.uninstall_supported = true;
  EXPECT_EQ(patches[0], wget);
  EXPECT_EQ(patches[1].patch_id, "3pp:homebrew.jq");
  EXPECT_EQ(patches[1].app_current_version, std::nullopt);
  EXPECT_EQ(patches[1].app_available_version, std::nullopt);
  EXPECT_EQ(patches[2].app_current_version, std::nullopt);
  EXPECT_EQ(patches[3].categories, std::vector<std::string>{"Homebrew Cask"});
  EXPECT_EQ(patches[3].app_current_version, "120.0");
  EXPECT_EQ(patches[3].app_available_version, "121.0");
  EXPECT_EQ(patches[3].app_key, "homebrew.firefox");
  EXPECT_EQ(patches[4].app_current_version, std::nullopt);
  for (const char* ignored : {"", "  \n", "not json", "[1,2]", R"({"formulae": {"name": "x"}})"}) {
    EXPECT_TRUE(parse_brew_outdated(ignored).empty()) << ignored;
  }
}

// Tools that stand in for the two listings, written as small scripts.
class PatchScanTest : public ::testing::Test {
 protected:
  std::string tool(const std::string& name, const std::string& body) {
    auto path = dir / name;
    testing::write_executable(path, "#!/bin/sh\n" + body);
    return path.string();
  }
  testing::TempDir dir;
};

TEST_F(PatchScanTest, BothToolsMissingJoinTheirLaunchErrors) {
  PatchScanOptions options{.softwareupdate = (dir / "no-softwareupdate").string(), .brew = (dir / "no-brew").string()};
  PatchScanSnapshot scan = scan_macos_patches(options);
  EXPECT_TRUE(scan.patches.empty());
  ASSERT_TRUE(scan.error.has_value());
  const std::string& m = scan.error->message;
  EXPECT_TRUE(m.starts_with("Failed to launch softwareupdate: ")) << m;
  const auto join = m.find("; Failed to launch brew: ");
  EXPECT_NE(join, std::string::npos) << m;
  EXPECT_EQ(scan.error->stdout_text, std::nullopt);
  EXPECT_EQ(scan.os, OsFamily::Macos);
  EXPECT_EQ(scan.agent_version, "0.1.0");
  EXPECT_FALSE(scan.hostname.empty());
  EXPECT_FALSE(scan.os_version.empty());
}

TEST_F(PatchScanTest, AFailingListingIsOnlyReportedWhenNothingWasFound) {
  const std::string failing = tool("softwareupdate", "echo out; echo err >&2; exit 3\n");
  const std::string one_formula =
      tool("brew", R"(echo '{"formulae":[{"name":"wget","installed_versions":["1.21"],"current_version":"1.24"}]}')");
  PatchScanSnapshot found = scan_macos_patches({.softwareupdate = failing, .brew = one_formula});
  ASSERT_EQ(found.patches.size(), 1u);
  EXPECT_EQ(found.patches[0].patch_id, "3pp:homebrew.wget");
  EXPECT_EQ(found.error, std::nullopt);

  const std::string brew_fails = tool("brew-fails", "echo '{}'; echo 'no tap' >&2; exit 1\n");
  PatchScanSnapshot none = scan_macos_patches({.softwareupdate = failing, .brew = brew_fails});
  ASSERT_TRUE(none.error.has_value());
  EXPECT_EQ(none.error->message, "softwareupdate failed: err\n\nout\n; brew outdated failed: no tap\n\n{}\n");

  // Output that is not JSON is no error; nothing found and nothing failed is no error either.
  const std::string quiet = tool("quiet", "echo 'Software Update Tool'\n");
  const std::string garbage = tool("garbage", "echo 'Warning: something'\n");
  PatchScanSnapshot empty = scan_macos_patches({.softwareupdate = quiet, .brew = garbage});
  EXPECT_TRUE(empty.patches.empty());
  EXPECT_EQ(empty.error, std::nullopt);
}

TEST_F(PatchScanTest, OsUpdatesComeBeforeHomebrewAndAHungListingIsCutOff) {
  const std::string listing = tool("softwareupdate", "printf '* Label: A-1\\n\\tTitle: A, Version: 1\\n'\n");
  const std::string hung = tool("brew", "exec sleep 30\n");
  const auto start = std::chrono::steady_clock::now();
  PatchScanSnapshot scan = scan_macos_patches({.softwareupdate = listing, .brew = hung, .brew_limit = 1s});
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
  ASSERT_EQ(scan.patches.size(), 1u);
  EXPECT_EQ(scan.patches[0].patch_id, "Label: A-1");
  EXPECT_EQ(scan.error, std::nullopt);

  const std::string empty = tool("empty", "true\n");
  PatchScanSnapshot timed_out = scan_macos_patches({.softwareupdate = empty, .brew = hung, .brew_limit = 1s});
  ASSERT_TRUE(timed_out.error.has_value());
  EXPECT_EQ(timed_out.error->message, "brew timed out after 1s");
}

}  // namespace
}  // namespace vimo
