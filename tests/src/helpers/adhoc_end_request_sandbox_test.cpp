// The end-request marker in the simulated Mac's /var/run/vimo-adhoc, which every local user may
// write: what the console user's banner writes there counts, nothing another user (or a link)
// puts there does, and nothing planted there keeps the end user from ending the session.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>

#include <gtest/gtest.h>

#include "src/helpers/adhoc_banner.h"

#include "tests/support/other_user.h"
#include "tests/support/sandbox_user.h"
#include "tests/support/temp_dir.h"

namespace vimo::adhoc {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

struct AdhocSandbox {
  AdhocPaths paths;
  uid_t alex = testing::sandbox_user("alex");
  fs::path alex_home = "/Users/alex";  // on the same file system as the marker
  fs::path alex_file = alex_home / "notes.txt";
  std::chrono::system_clock::time_point since = std::chrono::system_clock::now() - 1min;

  AdhocSandbox() {
    prepare_adhoc_dir(paths);
    fs::create_directories(alex_home);
    EXPECT_EQ(::chown(alex_home.c_str(), alex, alex), 0);
    testing::write_file(alex_file, "alex's notes");
    EXPECT_EQ(::chown(alex_file.c_str(), alex, alex), 0);
  }
  ~AdhocSandbox() {
    std::error_code ignored;
    fs::remove_all(alex_home, ignored);
  }

  // The banner's press of the end button, as the console user.
  std::string banner_requests_end() const {
    return testing::as_user(alex, [&] {
      request_adhoc_end(paths);
      return std::string();
    });
  }
  bool nothing_at_the_marker() const { return !fs::exists(fs::symlink_status(paths.end_file())); }
};

TEST(AdhocEndRequestSandbox, OnlyTheBannerUsersOwnSingleLinkFileCounts) {
  AdhocSandbox s;
  testing::write_file("/var/log/vimo-agent.log", "the service's log\n");
  struct Case {
    const char* name;
    std::function<void()> plant;
  };
  const Case cases[] = {
      {"the service log hard-linked there",
       [&] {
         // Another user could make this link on a Mac; this host forbids a hard link to another
         // user's file (fs.protected_hardlinks=1), so root makes it here in that user's place.
         fs::create_hard_link("/var/log/vimo-agent.log", s.paths.end_file());
       }},
      {"a file of root's (root never writes the marker)", [&] { testing::write_file(s.paths.end_file(), "end"); }},
      {"another user's file",
       [&] {
         EXPECT_EQ(testing::as_user(testing::kOtherUid,
                                    [&] {
                                      const int fd = ::open(s.paths.end_file().c_str(), O_WRONLY | O_CREAT, 0644);
                                      const bool ok = fd >= 0 && ::write(fd, "end", 3) == 3;
                                      if (fd >= 0) ::close(fd);
                                      return std::string(ok ? "" : "cannot write");
                                    }),
                   "");
       }},
      {"the banner user's file with a second link",
       [&] {
         testing::write_file(s.alex_file, "end");
         ASSERT_EQ(::chown(s.alex_file.c_str(), s.alex, s.alex), 0);
         // Made as root in the place of a user the host would refuse it to (see above).
         fs::create_hard_link(s.alex_file, s.paths.end_file());
       }},
  };
  for (const auto& c : cases) {
    c.plant();
    EXPECT_FALSE(take_adhoc_end_request(s.since, s.alex, s.paths)) << c.name;
    EXPECT_TRUE(s.nothing_at_the_marker()) << c.name;
  }
  EXPECT_EQ(testing::read_file("/var/log/vimo-agent.log"), "the service's log\n");

  // The banner's own request does.
  ASSERT_EQ(s.banner_requests_end(), "");
  struct stat st {};
  ASSERT_EQ(::lstat(s.paths.end_file().c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, s.alex);
  EXPECT_TRUE(take_adhoc_end_request(s.since, s.alex, s.paths));
  EXPECT_TRUE(s.nothing_at_the_marker());
}

TEST(AdhocEndRequestSandbox, TheBannerWritesNoFileThroughALinkPlantedAtTheMarker) {
  AdhocSandbox s;
  ASSERT_EQ(
      testing::as_user(
          testing::kOtherUid,
          [&] { return testing::call_text(::symlink(s.alex_file.c_str(), s.paths.end_file().c_str()), "symlink"); }),
      "");
  // The press writes nothing through the link (in the sticky directory it cannot replace another
  // user's link either), and the link does not count.
  ASSERT_EQ(s.banner_requests_end(), "");
  EXPECT_EQ(testing::read_file(s.alex_file), "alex's notes");
  EXPECT_FALSE(take_adhoc_end_request(s.since, s.alex, s.paths));
  EXPECT_TRUE(s.nothing_at_the_marker());
  EXPECT_EQ(testing::read_file(s.alex_file), "alex's notes");
  // With the link gone, the next press is the banner user's own file.
  ASSERT_EQ(s.banner_requests_end(), "");
  struct stat st {};
  ASSERT_EQ(::lstat(s.paths.end_file().c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(st.st_uid, s.alex);
  EXPECT_EQ(testing::read_file(s.paths.end_file()), "end");
  EXPECT_TRUE(take_adhoc_end_request(s.since, s.alex, s.paths));
}

TEST(AdhocEndRequestSandbox, APlantedDirectoryDoesNotBlockTheEndForGood) {
  AdhocSandbox s;
  ASSERT_EQ(testing::as_user(testing::kOtherUid,
                             [&] {
                               const auto dir = s.paths.end_file();
                               if (::mkdir(dir.c_str(), 0755) != 0) return testing::call_text(-1, "mkdir");
                               if (::mkdir((dir / "deeper").c_str(), 0755) != 0) return testing::call_text(-1, "mkdir");
                               if (::symlink("/etc/passwd", (dir / "deeper" / "link").c_str()) != 0) {
                                 return testing::call_text(-1, "symlink");
                               }
                               const int fd = ::open((dir / "deeper" / "file").c_str(), O_WRONLY | O_CREAT, 0644);
                               if (fd >= 0) ::close(fd);
                               return std::string(fd >= 0 ? "" : "open failed");
                             }),
            "");
  (void)s.banner_requests_end();  // cannot take the name yet
  EXPECT_FALSE(take_adhoc_end_request(s.since, s.alex, s.paths));
  EXPECT_TRUE(s.nothing_at_the_marker());
  EXPECT_TRUE(fs::exists("/etc/passwd"));
  // The next press goes through.
  ASSERT_EQ(s.banner_requests_end(), "");
  EXPECT_TRUE(take_adhoc_end_request(s.since, s.alex, s.paths));
}

}  // namespace
}  // namespace vimo::adhoc
