// Log maintenance on the simulated Mac's own /tmp, and on a disk that is full.
#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <mutex>
#include <random>
#include <vector>

#include <gtest/gtest.h>

#include "src/logging/log_rotation.h"

#include "tests/support/eventually.h"
#include "tests/support/other_user.h"
#include "tests/support/process.h"
#include "tests/support/temp_dir.h"

namespace vimo {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

std::vector<fs::path> zst_files_in(const fs::path& dir) {
  std::vector<fs::path> out;
  for (const auto& e : fs::directory_iterator(dir)) {
    if (e.path().extension() == ".zst") out.push_back(e.path());
  }
  return out;
}

std::string random_bytes(std::size_t n) {
  std::mt19937_64 gen(42);
  std::string s(n, '\0');
  for (auto& c : s) c = static_cast<char>(gen());
  return s;
}

TEST(SharedLogFiles, ARootFileHardLinkedAtTheHelperLogIsNotEmptied) {
  const fs::path helper_log = "/tmp/vimo-helper.log";
  const fs::path vault = "/tmp/root-vault";
  fs::create_directories(vault);
  fs::permissions(vault, fs::perms::owner_all);
  const fs::path precious = vault / "precious.db";
  const std::string content = random_bytes(9 << 20);
  const std::vector<std::vector<std::string>> commands = {{"version"}, {"jiggler-helper"}};
  for (const auto& args : commands) {
    testing::write_file(precious, content);
    for (const auto& z : zst_files_in("/tmp")) fs::remove(z);
    fs::remove(helper_log);
    // Another user could make this link on a Mac; this host forbids a hard link to another user's
    // file (fs.protected_hardlinks=1), so root makes it here in that user's place.
    fs::create_hard_link(precious, helper_log);
    auto outcome = testing::run_agent(args, {{"VIMO_HELPER_TOKEN", std::nullopt}});
    EXPECT_NE(outcome.status, 2) << args[0] << outcome.err;
    EXPECT_EQ(fs::file_size(precious), content.size()) << args[0];
    EXPECT_TRUE(testing::read_file(precious) == content) << args[0];
    EXPECT_TRUE(zst_files_in("/tmp").empty()) << args[0];
  }
  fs::remove(helper_log);
  fs::remove_all(vault);
}

TEST(SharedLogFiles, TheServiceMakesTheHelperLogItsOwnFileAtStart) {
  const fs::path helper_log = "/tmp/vimo-helper.log";
  const fs::path vault = "/tmp/root-vault";
  fs::create_directories(vault);
  fs::permissions(vault, fs::perms::owner_all);
  const fs::path precious = vault / "precious.db";
  auto as_other = [](const std::function<int()>& step) {
    return testing::as_user(testing::kOtherUid, [&] { return testing::call_text(step(), "planting"); });
  };
  struct Case {
    const char* name;
    std::function<void()> plant;
    std::string kept;  // what the file holds afterwards
  };
  const Case cases[] = {
      {"nothing there", [] {}, ""},
      {"the service's own log from before",
       [&] {
         testing::write_file(helper_log, "earlier lines\n");
         ::chmod(helper_log.c_str(), 0600);
       },
       "earlier lines\n"},
      {"a root file hard-linked there",
       [&] {
         // Another user could make this link on a Mac; this host forbids a hard link to another
         // user's file (fs.protected_hardlinks=1), so root makes it here in that user's place.
         fs::create_hard_link(precious, helper_log);
       },
       ""},
      {"another user's link",
       [&] { EXPECT_EQ(as_other([&] { return ::symlink(precious.c_str(), helper_log.c_str()); }), ""); }, ""},
      {"another user's file",
       [&] {
         EXPECT_EQ(as_other([&] {
                     const int fd = ::open(helper_log.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0666);
                     return fd < 0 ? -1 : ::close(fd);
                   }),
                   "");
       },
       ""},
      {"another user's directory", [&] { EXPECT_EQ(as_other([&] { return ::mkdir(helper_log.c_str(), 0777); }), ""); },
       ""},
  };
  for (const auto& c : cases) {
    testing::write_file(precious, "root's data");
    fs::remove(helper_log);
    c.plant();
    ASSERT_TRUE(prepare_shared_log_file(helper_log).ok()) << c.name;
    struct stat st {};
    ASSERT_EQ(::lstat(helper_log.c_str(), &st), 0) << c.name;
    EXPECT_TRUE(S_ISREG(st.st_mode)) << c.name;
    EXPECT_EQ(st.st_nlink, 1u) << c.name;
    EXPECT_EQ(st.st_uid, 0u) << c.name;
    EXPECT_EQ(st.st_mode & 07777, 0600u) << c.name;
    EXPECT_EQ(testing::read_file(helper_log), c.kept) << c.name;
    EXPECT_EQ(testing::read_file(precious), "root's data") << c.name;
  }
  fs::remove(helper_log);
  fs::remove_all(vault);
}

// A small file system of its own, filled by the copy.
struct FullDisk {
  testing::TempDir tmp;
  fs::path dir = tmp / "disk";
  fs::path log = dir / "vimo-agent.log";
  std::string content = random_bytes(200 * 1024);  // hardly compressible: the copy needs as much again

  FullDisk() {
    fs::create_directories(dir);
    mounted = ::mount("vimo-full", dir.c_str(), "tmpfs", 0, "size=256k,mode=0755") == 0;
    if (mounted) testing::write_file(log, content);
  }
  ~FullDisk() {
    if (mounted) ::umount2(dir.c_str(), MNT_DETACH);
  }
  bool mounted = false;
};

TEST(SharedLogFiles, ARotationThatFillsTheDiskLeavesNoCopy) {
  FullDisk disk;
  ASSERT_TRUE(disk.mounted);
  RotationOptions o;
  o.threshold_bytes = 1;
  for (int attempt = 0; attempt < 3; ++attempt) {
    auto r = rotate_log_file(disk.log, o);
    EXPECT_FALSE(r.ok()) << attempt;
    EXPECT_TRUE(zst_files_in(disk.dir).empty()) << attempt;
    EXPECT_TRUE(testing::read_file(disk.log) == disk.content) << attempt;
  }
}

TEST(SharedLogFiles, AFailedRotationWaitsForTheNextPeriodAndNotForTheNudge) {
  FullDisk disk;
  ASSERT_TRUE(disk.mounted);
  // Each rotation that gets as far as naming its copy draws one unique name: the attempts' times.
  struct Attempts {
    std::mutex mutex;
    std::vector<std::chrono::steady_clock::time_point> times;
    std::size_t count() {
      std::lock_guard lock(mutex);
      return times.size();
    }
  };
  auto attempts = std::make_shared<Attempts>();
  RotationOptions o;
  o.threshold_bytes = 1;
  o.unique_hex = [attempts]() -> Result<std::string> {
    std::lock_guard lock(attempts->mutex);
    attempts->times.push_back(std::chrono::steady_clock::now());
    return std::string(32, 'a' + static_cast<char>(attempts->times.size() % 26));
  };
  const auto interval = 1500ms;
  LogMaintenance maintenance(interval, o);
  ASSERT_TRUE(maintenance.start(disk.log));
  ASSERT_EQ(attempts->count(), 1u);  // the start-up rotation, which fails
  // A flood of output nudges it again and again.
  ASSERT_TRUE(testing::eventually([&] {
    maintenance.nudge();
    return attempts->count() >= 2;
  }));
  maintenance.stop();
  std::lock_guard lock(attempts->mutex);
  EXPECT_GE(attempts->times[1] - attempts->times[0], interval);
  EXPECT_TRUE(zst_files_in(disk.dir).empty());
}

}  // namespace
}  // namespace vimo
