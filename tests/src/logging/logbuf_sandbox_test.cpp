// The log bundle on the simulated Mac's own /tmp, where another user can place files beside the
// helper log.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "src/logging/logbuf.h"

#include "tests/support/other_user.h"
#include "tests/support/temp_dir.h"

namespace vimo {
namespace {

namespace fs = std::filesystem;

bool contains(const std::string& haystack, const std::string& needle) {
  return haystack.find(needle) != std::string::npos;
}

TEST(SharedLogBundle, TakesOnlyTheServicesOwnSingleLinkFilesFromTmp) {
  const fs::path tmp = "/tmp";
  const std::string hex(32, 'e');
  const fs::path own_copy = tmp / ("vimo-helper.log.20261214T133000Z-" + hex + ".zst");
  const fs::path planted = tmp / ("vimo-helper.log.20261214T133001Z-" + hex + ".zst");
  const fs::path linked = tmp / ("vimo-helper.log.20261214T133002Z-" + hex + ".zst");
  const fs::path vault = tmp / "root-vault";
  fs::create_directories(vault);
  fs::permissions(vault, fs::perms::owner_all);
  testing::write_file(vault / "secret", "root's secret bytes");

  testing::write_file(own_copy, "the service's own copy");
  ::chmod(own_copy.c_str(), 0600);
  // The other user's file, made as that user.
  ASSERT_EQ(testing::as_user(testing::kOtherUid,
                             [&] {
                               const int fd = ::open(planted.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0644);
                               if (fd < 0) return testing::call_text(-1, "open");
                               const bool written = ::write(fd, "planted by another user", 23) == 23;
                               ::close(fd);
                               return std::string(written ? "" : "write failed");
                             }),
            "");
  // Another user could make this link on a Mac; this host forbids a hard link to another user's
  // file (fs.protected_hardlinks=1), so root makes it here in that user's place.
  fs::create_hard_link(vault / "secret", linked);

  LogBundleOptions options;
  options.base_files = {tmp / "vimo-helper.log"};
  auto bundle = build_log_bundle({"a line"}, options);
  ASSERT_TRUE(bundle.ok()) << bundle.error().chain_text();
  EXPECT_TRUE(contains(*bundle, own_copy.filename().string()));
  EXPECT_TRUE(contains(*bundle, "the service's own copy"));
  EXPECT_FALSE(contains(*bundle, planted.filename().string()));
  EXPECT_FALSE(contains(*bundle, "planted by another user"));
  EXPECT_FALSE(contains(*bundle, linked.filename().string()));
  EXPECT_FALSE(contains(*bundle, "root's secret bytes"));

  // The helper log itself, hard-linked to a root file, stays out too (its entry would be named
  // for it alone, once the copies are gone).
  for (const auto& p : {own_copy, planted, linked}) fs::remove(p);
  fs::remove(tmp / "vimo-helper.log");
  fs::create_hard_link(vault / "secret", tmp / "vimo-helper.log");
  bundle = build_log_bundle({"a line"}, options);
  ASSERT_TRUE(bundle.ok());
  EXPECT_TRUE(contains(*bundle, "agent-buffer.log"));
  EXPECT_FALSE(contains(*bundle, "vimo-helper.log"));

  fs::remove(tmp / "vimo-helper.log");
  fs::remove_all(vault);
}

}  // namespace
}  // namespace vimo
