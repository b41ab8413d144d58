// Start-up log maintenance of the agent itself, on the simulated Mac's own /var/log and /tmp.
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tests/support/process.h"
#include "tests/support/temp_dir.h"

namespace vimo {
namespace {

namespace fs = std::filesystem;

std::vector<fs::path> copies_of(const fs::path& log) {
  std::vector<fs::path> out;
  for (const auto& e : fs::directory_iterator(log.parent_path())) {
    auto name = e.path().filename().string();
    if (name.starts_with(log.filename().string() + ".") && name.ends_with(".zst")) out.push_back(e.path());
  }
  return out;
}

std::string restore(const fs::path& copy) {
  testing::TempDir dir;
  auto r = testing::run_process({"/usr/bin/zstd", "-q", "-d", "-f", copy.string(), "-o", (dir / "out").string()});
  EXPECT_EQ(r.status, 0) << r.err;
  return testing::read_file(dir / "out");
}

void remove_log_and_copies(const fs::path& log) {
  for (const auto& c : copies_of(log)) fs::remove(c);
  fs::remove(log);
}

TEST(LogStartup, EveryProcessRotatesItsLogOnceAtStart) {
  struct Case {
    std::vector<std::string> args;
    fs::path log;
  };
  const Case cases[] = {
      {{"version"}, "/var/log/vimo-agent.log"},
      {{"jiggler-helper"}, "/tmp/vimo-helper.log"},
  };
  for (const auto& c : cases) {
    fs::create_directories(c.log.parent_path());
    remove_log_and_copies(c.log);
    std::string content(8'388'609, 'x');
    content.replace(0, 12, "first bytes\n");
    testing::write_file(c.log, content);
    auto outcome = testing::run_agent(c.args, {{"VIMO_HELPER_TOKEN", std::nullopt}});
    EXPECT_NE(outcome.status, 2) << outcome.err;
    auto copies = copies_of(c.log);
    ASSERT_EQ(copies.size(), 1u) << c.log;
    EXPECT_EQ(fs::file_size(c.log), 0u);
    EXPECT_EQ(restore(copies[0]), content);
    remove_log_and_copies(c.log);
  }
}

TEST(LogStartup, TheHelperLogInTmpIsNotFollowedThroughALink) {
  const fs::path log = "/tmp/vimo-helper.log";
  remove_log_and_copies(log);
  testing::TempDir dir;
  auto target = dir / "elsewhere.log";
  testing::write_file(target, std::string(8'388'609, 'y'));
  fs::create_symlink(target, log);
  auto outcome = testing::run_agent({"jiggler-helper"}, {{"VIMO_HELPER_TOKEN", ""}});
  EXPECT_EQ(outcome.status, 1);
  EXPECT_EQ(outcome.err, "Error: jiggler-helper is only supported on Windows\n");
  EXPECT_TRUE(copies_of(log).empty());
  EXPECT_EQ(fs::file_size(target), 8'388'609u);
  fs::remove(log);
}

}  // namespace
}  // namespace vimo
