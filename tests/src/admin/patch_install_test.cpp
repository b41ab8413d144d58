// Patch ids and the outcomes of the patch tools' runs.
#include "src/admin/patch_install.h"

#include <gtest/gtest.h>

#include "tests/support/patch_operations.h"

namespace vimo {
namespace {

process::Completed ended(int code, std::string out, std::string err) {
  return process::Completed{.status = process::ExitStatus(code << 8), .out = std::move(out), .err = std::move(err)};
}

TEST(PatchIds, ThirdPartyPrefixesAreTakenOffAndEverythingElseIsAnOsLabel) {
  const std::pair<std::string, std::optional<std::string>> cases[] = {
      {"3pp:homebrew.wget", "wget"},
      {"3pp:homebrew.", ""},
      {"3pp:", ""},
      {"3pp:jq", "jq"},
      {"3pp:homebrew", "homebrew"},
      {"3pp", std::nullopt},
      {"macOS 14.5-23F79", std::nullopt},
      {"Label: X-1", std::nullopt},
      {"3PP:jq", std::nullopt},
  };
  for (const auto& [id, name] : cases) EXPECT_EQ(third_party_name(id), name) << id;
}

TEST(PatchOutcomes, SoftwareupdateRunsBecomeOutcomes) {
  EXPECT_EQ(softwareupdate_install_outcome(ended(0, "", "")),
            PatchOutcome::succeeded("macOS update installed successfully"));
  EXPECT_EQ(softwareupdate_install_outcome(ended(0, " Done.\n", "")), PatchOutcome::succeeded("Done."));
  EXPECT_EQ(softwareupdate_install_outcome(ended(1, "x", " bad label \n")), PatchOutcome::failed("bad label"));
  EXPECT_EQ(softwareupdate_install_outcome(ended(3, "x", "")),
            PatchOutcome::failed("softwareupdate exited with status exit status: 3"));
  ToolRun launch_failed = error_from_message("No such file or directory (os error 2)");
  EXPECT_EQ(softwareupdate_install_outcome(launch_failed),
            PatchOutcome::failed("Failed to launch softwareupdate: No such file or directory (os error 2)"));
  EXPECT_TRUE(PatchOutcome::succeeded("x").success);
  EXPECT_EQ(PatchOutcome::failed("x").outcome, "failed");
}

TEST(PatchOutcomes, BrewSaysNotInstalledInAnyOfItsWordings) {
  const std::pair<process::Completed, bool> cases[] = {
      {ended(1, "", "Error: No available formula with the name \"wget\"."), true},
      {ended(1, "Warning: wget IS NOT INSTALLED", ""), true},
      {ended(1, "", "Error: No such keg: /opt/homebrew/Cellar/wget"), true},
      {ended(1, "", "Error: No installed keg or cask with the name \"wget\""), true},
      {ended(1, "", "Error: wget: network unreachable"), false},
  };
  for (const auto& [run, expected] : cases) EXPECT_EQ(brew_reports_not_installed(run), expected) << run.err << run.out;
}

TEST(PatchOutcomes, RemovalRunsBecomeOutcomesWithTheLabel) {
  EXPECT_EQ(uninstall_result_message(ended(0, "", ""), "Homebrew"),
            PatchOutcome::succeeded("Homebrew package uninstalled successfully"));
  EXPECT_EQ(uninstall_result_message(ended(0, "Uninstalling wget\n", ""), "Homebrew"),
            PatchOutcome::succeeded("Uninstalling wget"));
  EXPECT_EQ(uninstall_result_message(ended(1, "", "Error: busy\n"), "Homebrew"), PatchOutcome::failed("Error: busy"));
  EXPECT_EQ(uninstall_result_message(ended(1, " x\n", ""), "Homebrew"),
            PatchOutcome::failed("Homebrew uninstall exited with status exit status: 1: x"));
  ToolRun launch_failed = error_from_message("not found");
  EXPECT_EQ(uninstall_result_message(launch_failed, "Homebrew"),
            PatchOutcome::failed("Failed to launch Homebrew: not found"));
}

TEST(PatchOutcomes, AnOsRemovalIsUnsupportedWithoutRunningAnything) {
  PatchOutcome outcome = testing::uninstall_patch("macOS 14.5-23F79");
  EXPECT_EQ(outcome.outcome, "unsupported");
  EXPECT_FALSE(outcome.success);
  EXPECT_EQ(outcome.message,
            "Native OS update rollback is not supported; only explicitly uninstall-capable third-party applications "
            "can be removed.");
}

}  // namespace
}  // namespace vimo
