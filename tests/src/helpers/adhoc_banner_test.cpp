#include "src/helpers/adhoc_banner.h"

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>

#include <gtest/gtest.h>

#include "tests/support/temp_dir.h"

namespace vimo::adhoc {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

mode_t mode_of(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

struct AdhocDir {
  testing::TempDir tmp;
  AdhocPaths paths{tmp / "vimo-adhoc"};
};

TEST(AdhocFiles, PreparationLeavesNoOperatorNoExitSignalAndNoEndRequest) {
  AdhocDir d;
  fs::create_directories(d.paths.dir);
  testing::write_file(d.paths.session_file(), R"({"session_id":"s","operator_name":"Ann"})");
  testing::write_file(d.paths.exit_file(), "exit");
  testing::write_file(d.paths.end_file(), "end");
  prepare_adhoc_dir(d.paths);
  EXPECT_EQ(mode_of(d.paths.dir), 01777u);
  EXPECT_EQ(mode_of(d.paths.session_file()), 0644u);
  EXPECT_EQ(testing::read_file(d.paths.session_file()), R"({"session_id":null,"operator_name":null})");
  EXPECT_EQ(mode_of(d.paths.exit_file()), 0644u);
  EXPECT_EQ(testing::read_file(d.paths.exit_file()), "");
  EXPECT_FALSE(fs::exists(d.paths.end_file()));
  // No temporary file is left behind.
  int entries = 0;
  for ([[maybe_unused]] auto& e : fs::directory_iterator(d.paths.dir)) ++entries;
  EXPECT_EQ(entries, 2);
}

TEST(AdhocFiles, PreparationThatCannotMakeTheDirectoryDoesNothingElse) {
  testing::TempDir tmp;
  testing::write_file(tmp / "file", "x");
  AdhocPaths paths{tmp / "file" / "vimo-adhoc"};
  prepare_adhoc_dir(paths);  // no error, nothing made
  EXPECT_EQ(testing::read_file(tmp / "file"), "x");
}

TEST(AdhocFiles, LinksPlantedInTheSharedDirectoryAreReplacedNotFollowed) {
  AdhocDir d;
  prepare_adhoc_dir(d.paths);
  const auto target = d.tmp / "victim";
  testing::write_file(target, "precious");
  for (const auto& planted : {d.paths.exit_file(), d.paths.session_file()}) {
    fs::remove(planted);
    fs::create_symlink(target, planted);
  }
  signal_adhoc_banner_exit(d.paths);
  set_adhoc_session_info("s1", "Ann", d.paths);
  EXPECT_EQ(testing::read_file(target), "precious");
  EXPECT_FALSE(fs::is_symlink(d.paths.exit_file()));
  EXPECT_EQ(testing::read_file(d.paths.exit_file()), "exit");
  EXPECT_FALSE(fs::is_symlink(d.paths.session_file()));
  EXPECT_EQ(read_adhoc_session_info(d.paths), (AdHocSessionInfo{"s1", "Ann"}));
  // A link at the preparation's place is removed, its target kept.
  fs::remove(d.paths.end_file());
  fs::create_symlink(target, d.paths.end_file());
  prepare_adhoc_dir(d.paths);
  EXPECT_EQ(testing::read_file(target), "precious");
  EXPECT_FALSE(fs::exists(fs::symlink_status(d.paths.end_file())));
}

TEST(AdhocFiles, AClearNamingAnotherSessionLeavesTheRecord) {
  AdhocDir d;
  prepare_adhoc_dir(d.paths);
  set_adhoc_session_info("s1", "Ann", d.paths);
  clear_adhoc_session_info(std::string("s2"), d.paths);
  EXPECT_EQ(read_adhoc_session_info(d.paths), (AdHocSessionInfo{"s1", "Ann"}));
  clear_adhoc_session_info(std::string("s1"), d.paths);
  EXPECT_EQ(read_adhoc_session_info(d.paths), AdHocSessionInfo{});
  set_adhoc_session_info("s1", "Ann", d.paths);
  clear_adhoc_session_info(std::nullopt, d.paths);
  EXPECT_EQ(read_adhoc_session_info(d.paths), AdHocSessionInfo{});
  // A missing or corrupt file: the clear writes both members as null.
  for (const char* content : {"", "{corrupt"}) {
    testing::write_file(d.paths.session_file(), content);
    clear_adhoc_session_info(std::string("s9"), d.paths);
    EXPECT_EQ(testing::read_file(d.paths.session_file()), R"({"session_id":null,"operator_name":null})");
  }
}

TEST(AdhocFiles, ReadingRules) {
  AdhocDir d;
  fs::create_directories(d.paths.dir);
  struct Case {
    const char* text;
    std::optional<AdHocSessionInfo> want;
  };
  const Case cases[] = {
      {R"({"operator_name":"Ann"})", AdHocSessionInfo{std::nullopt, "Ann"}},
      {R"({"session_id":"s","operator_name":"Ann","extra":[1,{"a":2}]})", AdHocSessionInfo{"s", "Ann"}},
      {R"({"session_id":"a","session_id":"b"})", std::nullopt},
      {R"({"session_id":null,"operator_name":null} )", AdHocSessionInfo{}},
      {R"({"session_id":"s"} x)", std::nullopt},
      {"\xff", std::nullopt},
  };
  for (const auto& c : cases) {
    testing::write_file(d.paths.session_file(), c.text);
    EXPECT_EQ(read_adhoc_session_info(d.paths), c.want) << c.text;
  }
  fs::remove(d.paths.session_file());
  EXPECT_EQ(read_adhoc_session_info(d.paths), std::nullopt);
  ASSERT_EQ(::mkfifo(d.paths.session_file().c_str(), 0644), 0);  // never waited on
  EXPECT_EQ(read_adhoc_session_info(d.paths), std::nullopt);
}

TEST(AdhocFiles, AWriteRecreatesARemovedDirectory) {
  AdhocDir d;
  write_adhoc_session_info(AdHocSessionInfo{"s", std::nullopt}, d.paths);
  EXPECT_EQ(testing::read_file(d.paths.session_file()), R"({"session_id":"s","operator_name":null})");
}

TEST(AdhocFiles, ExitSignalAndEndRequest) {
  AdhocDir d;
  EXPECT_FALSE(adhoc_banner_exit_signalled(d.paths));
  signal_adhoc_banner_exit(d.paths);  // the directory is not created
  EXPECT_FALSE(fs::exists(d.paths.dir));
  prepare_adhoc_dir(d.paths);
  EXPECT_FALSE(adhoc_banner_exit_signalled(d.paths));
  signal_adhoc_banner_exit(d.paths);
  EXPECT_TRUE(adhoc_banner_exit_signalled(d.paths));

  fs::remove_all(d.paths.dir);
  request_adhoc_end(d.paths);  // the banner side makes the directory when needed
  EXPECT_EQ(testing::read_file(d.paths.end_file()), "end");
}

TEST(AdhocFiles, OnlyAFreshNonEmptySingleLinkRequestOfTheBannersUserCounts) {
  AdhocDir d;
  fs::create_directories(d.paths.dir);
  const auto since = std::chrono::system_clock::now() - 1min;
  const uid_t banner_uid = 4321;
  struct Case {
    const char* name;
    std::string content;
    std::chrono::seconds age;
    uid_t owner;
    bool counts;
  };
  const Case cases[] = {
      {"root's file (root never writes the marker)", "end", 0s, 0, false},
      {"the banner user's request", "end", 0s, banner_uid, true},
      {"another user's request", "end", 0s, 4322, false},
      {"left over from before the start", "end", 1h, banner_uid, false},
      {"empty", "", 0s, banner_uid, false},
  };
  for (const auto& c : cases) {
    testing::write_file(d.paths.end_file(), c.content);
    ASSERT_EQ(::chown(d.paths.end_file().c_str(), c.owner, c.owner), 0);
    fs::last_write_time(d.paths.end_file(), fs::file_time_type::clock::now() - c.age);
    EXPECT_EQ(take_adhoc_end_request(since, banner_uid, d.paths), c.counts) << c.name;
    EXPECT_FALSE(fs::exists(d.paths.end_file())) << c.name;
  }
  EXPECT_FALSE(take_adhoc_end_request(since, banner_uid, d.paths));  // none there

  // A link is not a request; it is removed and its target kept.
  const auto target = d.tmp / "target";
  testing::write_file(target, "end");
  fs::create_symlink(target, d.paths.end_file());
  EXPECT_FALSE(take_adhoc_end_request(since, std::nullopt, d.paths));
  EXPECT_FALSE(fs::exists(fs::symlink_status(d.paths.end_file())));
  EXPECT_TRUE(fs::exists(target));

  // Nor is the banner user's file with a second link (anyone's file can be linked there), nor
  // anything while no banner has been started.
  testing::write_file(target, "end");
  ASSERT_EQ(::chown(target.c_str(), banner_uid, banner_uid), 0);
  fs::create_hard_link(target, d.paths.end_file());
  EXPECT_FALSE(take_adhoc_end_request(since, banner_uid, d.paths));
  EXPECT_FALSE(fs::exists(d.paths.end_file()));
  testing::write_file(d.paths.end_file(), "end");
  ASSERT_EQ(::chown(d.paths.end_file().c_str(), banner_uid, banner_uid), 0);
  EXPECT_FALSE(take_adhoc_end_request(since, std::nullopt, d.paths));
  EXPECT_FALSE(fs::exists(d.paths.end_file()));

  // A directory of that name goes with what it holds (links in it are removed, not followed), so
  // that the banner can write its request again.
  fs::create_directories(d.paths.end_file() / "inner");
  fs::create_symlink(target, d.paths.end_file() / "inner" / "link");
  EXPECT_FALSE(take_adhoc_end_request(since - 1h, banner_uid, d.paths));
  EXPECT_FALSE(fs::exists(fs::symlink_status(d.paths.end_file())));
  EXPECT_EQ(testing::read_file(target), "end");
}

TEST(BannerText, ElapsedAndStatus) {
  struct Case {
    std::chrono::seconds elapsed;
    const char* want;
  };
  const Case cases[] = {{0s, "00:00:00"},     {59s, "00:00:59"},      {3725s, "01:02:05"}, {86399s, "23:59:59"},
                        {86400s, "24:00:00"}, {360000s, "100:00:00"}, {-5s, "00:00:00"}};
  for (const auto& c : cases) EXPECT_EQ(banner_elapsed_text(c.elapsed), c.want) << c.elapsed.count();

  EXPECT_EQ(banner_status_text(std::nullopt, 0s), "Waiting for operator  |  00:00:00");
  EXPECT_EQ(banner_status_text(AdHocSessionInfo{"s", std::nullopt}, 0s), "Waiting for operator  |  00:00:00");
  EXPECT_EQ(banner_status_text(AdHocSessionInfo{std::nullopt, "Ann"}, 3725s), "Operator connected: Ann  |  01:02:05");
}

TEST(BannerText, AgentAlive) {
  EXPECT_TRUE(agent_process_alive(static_cast<std::uint32_t>(::getpid())));
  EXPECT_FALSE(agent_process_alive(0));
  EXPECT_FALSE(agent_process_alive(4294967295u));
}

}  // namespace
}  // namespace vimo::adhoc
