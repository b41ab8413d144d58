#include "src/platform/console_user.h"

#include <chrono>

#include <gtest/gtest.h>

#include "src/platform/macos_version.h"

#include "tests/support/temp_dir.h"

namespace vimo::platform {
namespace {

TEST(ConsoleUser, ParsesUserIds) {
  struct Case {
    const char* text;
    std::optional<std::uint32_t> want;
  };
  const Case cases[] = {
      {"501", 501u},      {"+501", 501u}, {"0", 0u},   {"4294967295", 4294967295u},
      {"4294967296", {}}, {"", {}},       {"+", {}},   {"-1", {}},
      {"50 1", {}},       {"0x1f5", {}},  {"++1", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_user_id(c.text), c.want) << c.text;
}

// Fake `stat` and `id` printing the given texts and exiting with the given statuses; each logs its
// arguments so a test can see what was asked.
struct FakeTools {
  testing::TempDir dir;
  ConsoleUserTools tools{dir / "stat", dir / "id"};

  void set(const std::string& stat_out, int stat_status, const std::string& id_out, int id_status) {
    testing::write_executable(tools.stat, "#!/bin/sh\necho \"$@\" >>\"$0.args\"\nprintf '" + stat_out + "'\nexit " +
                                              std::to_string(stat_status) + "\n");
    testing::write_executable(tools.id, "#!/bin/sh\necho \"$@\" >>\"$0.args\"\nprintf '" + id_out + "'\nexit " +
                                            std::to_string(id_status) + "\n");
  }
};

TEST(ConsoleUser, FindsTheInteractiveUser) {
  struct Case {
    const char* stat_out;
    int stat_status;
    const char* id_out;
    int id_status;
    std::optional<ConsoleUser> want;
  };
  const Case cases[] = {
      {"alice\\n", 0, "501\\n", 0, ConsoleUser{"alice", 501}},
      {"  alice \\n", 0, "+501\\n", 0, ConsoleUser{"alice", 501}},
      {"root\\n", 0, "0\\n", 0, std::nullopt},  // the login window
      {"_mbsetupuser\\n", 0, "248\\n", 0, std::nullopt},
      {"_svc\\n", 0, "600\\n", 0, std::nullopt},  // an underscore name whatever its uid
      {"-n\\n", 0, "600\\n", 0, std::nullopt},    // would read as an option
      {"bob\\n", 0, "499\\n", 0, std::nullopt},
      {"bob\\n", 0, "500\\n", 0, ConsoleUser{"bob", 500}},
      {"bob\\n", 0, "no such user\\n", 1, std::nullopt},
      {"bob\\n", 0, "abc\\n", 0, std::nullopt},
      {"\\n", 0, "501\\n", 0, std::nullopt},
      {"alice\\n", 1, "501\\n", 0, std::nullopt},
  };
  for (const auto& c : cases) {
    FakeTools fake;
    fake.set(c.stat_out, c.stat_status, c.id_out, c.id_status);
    EXPECT_EQ(find_console_user(fake.tools), c.want) << c.stat_out << " / " << c.id_out;
  }
}

TEST(ConsoleUser, AsksStatForTheConsoleOwnerAndIdForTheUid) {
  FakeTools fake;
  fake.set("alice\\n", 0, "501\\n", 0);
  ASSERT_TRUE(find_console_user(fake.tools));
  EXPECT_EQ(testing::read_file(fake.dir / "stat.args"), "-f %Su /dev/console\n");
  EXPECT_EQ(testing::read_file(fake.dir / "id.args"), "-u alice\n");
}

TEST(ConsoleUser, RootAtTheLoginWindowIsStillTheConsoleOwner) {
  FakeTools fake;
  fake.set("root\\n", 0, "0\\n", 0);
  EXPECT_EQ(console_user(fake.tools), "root");
  EXPECT_EQ(find_console_user(fake.tools), std::nullopt);
}

// A tool that never answers costs the lookup its limit, not the caller's thread: it is stopped and
// the lookup finds nobody. Likewise for the version tool.
TEST(ConsoleUser, AToolThatHangsIsStoppedAtItsLimit) {
  FakeTools fake;
  testing::write_executable(fake.tools.stat, "#!/bin/sh\nexec tail -f /dev/null\n");
  testing::write_executable(fake.tools.id, "#!/bin/sh\necho 501\n");
  fake.tools.limit = std::chrono::milliseconds(300);
  const auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(console_user(fake.tools), std::nullopt);
  EXPECT_EQ(macos_product_version(fake.tools.stat, std::chrono::milliseconds(300)), std::nullopt);
  // The tools never end by themselves: each was stopped at its limit.
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(30));
}

TEST(ConsoleUser, MissingToolsMeanNobody) {
  ConsoleUserTools tools{"/nonexistent/stat", "/nonexistent/id"};
  EXPECT_EQ(console_user(tools), std::nullopt);
  EXPECT_EQ(find_console_user(tools), std::nullopt);
}

}  // namespace
}  // namespace vimo::platform
