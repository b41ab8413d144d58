// The signing identity's creation on the simulated Mac: its one-time password never stands on a
// command line another local user could list.
#include <sys/stat.h>

#include <filesystem>
#include <regex>

#include <gtest/gtest.h>

#include "src/lifecycle/app_bundle.h"

#include "tests/support/process.h"
#include "tests/support/scoped_env.h"
#include "tests/support/temp_dir.h"

namespace vimo {
namespace {

namespace fs = std::filesystem;

constexpr const char* kKeychain = "/Library/Keychains/System.keychain";
constexpr const char* kSigningName = "Vimo RMM Local Code Signing";

TEST(SigningIdentity, ItsPasswordIsOnNoCommandLine) {
  ASSERT_NE(std::getenv("VIMO_SANDBOX"), nullptr) << "runs inside tests/sandbox/run";
  // The identity is made afresh only when the keychain has none.
  while (testing::run_process({"/usr/bin/security", "delete-certificate", "-c", kSigningName, kKeychain}).status == 0) {
  }

  // Every command line security is started with, as it was given, before the simulated Mac's own
  // security runs it.
  testing::TempDir dir;
  fs::create_directories(dir / "bin");
  const fs::path argv_log = dir / "argv.log";
  testing::write_file(dir / "bin" / "security", "#!/bin/bash\nprintf '%s\\n' \"$*\" >>" + argv_log.string() +
                                                    "\nexec /usr/bin/security \"$@\"\n");
  ::chmod((dir / "bin" / "security").c_str(), 0755);
  testing::ScopedEnv path("PATH", (dir / "bin").string() + ":" + std::getenv("PATH"));

  auto fingerprint = install::ensure_signing_identity();
  ASSERT_TRUE(fingerprint.ok()) << fingerprint.error().chain_text();
  EXPECT_TRUE(std::regex_match(*fingerprint, std::regex("[0-9A-F]{40}"))) << *fingerprint;

  const auto lines = testing::lines_of(testing::read_file(argv_log));
  ASSERT_FALSE(lines.empty());
  bool imported = false;
  for (const auto& line : lines) {
    // The password: 48 hexadecimal characters.
    EXPECT_FALSE(std::regex_search(line, std::regex("[0-9a-f]{48}"))) << line;
    EXPECT_EQ(line.find("-P"), std::string::npos) << line;
    imported = imported || line == "-i";
  }
  EXPECT_TRUE(imported);
  // Found again by name, now that it exists.
  auto again = install::ensure_signing_identity();
  ASSERT_TRUE(again.ok()) << again.error().chain_text();
  EXPECT_EQ(*again, *fingerprint);
}

}  // namespace
}  // namespace vimo
