// The extra certificate authority file as root reads it, on the simulated Mac: only a file that
// root alone can have put in place is trusted.
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include <gtest/gtest.h>

#include "src/net/tls_trust.h"

#include "tests/support/scoped_env.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_tls.h"

namespace vimo {
namespace {

namespace fs = std::filesystem;

// Another local user of the Mac; it needs no account for owning files.
constexpr uid_t kOtherUid = 2001;

void own(const fs::path& path, uid_t uid, mode_t mode) {
  ASSERT_EQ(::lchown(path.c_str(), uid, uid), 0) << path;
  ASSERT_EQ(::chmod(path.c_str(), mode), 0) << path;
}

TEST(ExtraCaAsRoot, OnlyAFileRootAloneCanHavePutThereIsTrusted) {
  ASSERT_NE(std::getenv("VIMO_SANDBOX"), nullptr) << "runs inside tests/sandbox/run";
  ASSERT_EQ(::geteuid(), 0u);
  const std::string pem = testing::TestCa::create("Private Test CA").cert_pem();
  testing::TempDir tmp;  // root's 0700 directory in the sticky /tmp

  struct Case {
    const char* name;
    // Makes the file under `dir` and gives the path to name; an empty reason: trusted.
    std::function<fs::path(const fs::path& dir)> make;
    std::string reason;  // "{path} is {reason}" with "@" for `dir`
  };
  auto file = [&](const fs::path& path, uid_t uid, mode_t mode) {
    testing::write_file(path, pem);
    own(path, uid, mode);
    return path;
  };
  auto subdir = [&](const fs::path& path, uid_t uid, mode_t mode) {
    fs::create_directory(path);
    own(path, uid, mode);
    return path;
  };
  const Case cases[] = {
      {"root's file, not writable by others", [&](const fs::path& d) { return file(d / "ca.pem", 0, 0644); }, ""},
      {"in a sticky directory anyone may write",
       [&](const fs::path& d) { return file(subdir(d / "shared", 0, 01777) / "ca.pem", 0, 0644); }, ""},
      {"through root's link",
       [&](const fs::path& d) {
         fs::create_symlink(file(d / "real.pem", 0, 0644), d / "ca.pem");
         return d / "ca.pem";
       },
       ""},
      {"the other user's file, mode 0666", [&](const fs::path& d) { return file(d / "ca.pem", kOtherUid, 0666); },
       "@/ca.pem is not owned by root"},
      {"the other user's file, mode 0644", [&](const fs::path& d) { return file(d / "ca.pem", kOtherUid, 0644); },
       "@/ca.pem is not owned by root"},
      {"root's file, writable by others", [&](const fs::path& d) { return file(d / "ca.pem", 0, 0666); },
       "@/ca.pem is writable by group or others"},
      {"root's file, writable by its group", [&](const fs::path& d) { return file(d / "ca.pem", 0, 0664); },
       "@/ca.pem is writable by group or others"},
      {"in the other user's directory",
       [&](const fs::path& d) { return file(subdir(d / "theirs", kOtherUid, 0755) / "ca.pem", 0, 0644); },
       "@/theirs is not owned by root"},
      {"in a directory anyone may write, not sticky",
       [&](const fs::path& d) { return file(subdir(d / "open", 0, 0777) / "ca.pem", 0, 0644); },
       "@/open is writable by group or others"},
      {"through the other user's link to their own file",
       [&](const fs::path& d) {
         file(subdir(d / "theirs", kOtherUid, 0755) / "mine.pem", kOtherUid, 0644);
         fs::create_symlink(d / "theirs" / "mine.pem", d / "ca.pem");
         ::lchown((d / "ca.pem").c_str(), kOtherUid, kOtherUid);
         return d / "ca.pem";
       },
       "@/theirs is not owned by root"},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path dir = tmp / ("case" + std::to_string(n++));
    fs::create_directory(dir);
    const fs::path path = c.make(dir);
    auto loaded = tls::load_extra_ca_file(path);
    if (c.reason.empty()) {
      ASSERT_TRUE(loaded.ok()) << loaded.error().chain_text();
      EXPECT_EQ(loaded->size(), 1u);
      continue;
    }
    ASSERT_FALSE(loaded.ok());
    std::string reason = c.reason;
    reason.replace(reason.find('@'), 1, dir.string());
    EXPECT_EQ(loaded.error().chain(),
              (std::vector<std::string>{"reading VIMO_EXTRA_CA_CERT " + path.string(), reason}));
  }

  // The same through the variable, as every connection attempt reads it.
  const fs::path theirs = file(tmp / "theirs.pem", kOtherUid, 0666);
  testing::ScopedEnv env("VIMO_EXTRA_CA_CERT", theirs.string());
  auto config = tls::build_ws_tls_config();
  ASSERT_FALSE(config.ok());
  EXPECT_EQ(config.error().chain_text(),
            "reading VIMO_EXTRA_CA_CERT " + theirs.string() + ": " + theirs.string() + " is not owned by root");
}

}  // namespace
}  // namespace vimo
