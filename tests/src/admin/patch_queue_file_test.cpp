// The patch queue file: its exact text, the strict reading, and what becomes of a bad file.
#include "src/admin/patch_queue_file.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <functional>

#include <gtest/gtest.h>

#include "src/logging/logging.h"

#include "tests/support/temp_dir.h"

namespace vimo {
namespace {

namespace fs = std::filesystem;

Job job(std::string attempt_id, std::string patch_id, std::string title = "", bool until_done = false,
        std::vector<std::string> kb = {}) {
  Job j;
  j.attempt_id = std::move(attempt_id);
  j.patch_id = std::move(patch_id);
  j.title = std::move(title);
  j.reboot_until_done = until_done;
  j.kb_article_ids = std::move(kb);
  return j;
}

class PatchQueueFileTest : public ::testing::Test {
 protected:
  testing::TempDir dir;
  fs::path file = dir / "patch-queue.json";
};

TEST(PatchQueuePath, SitsBesideTheConfigurationFile) {
  EXPECT_EQ(patch_queue_path(), fs::path("/Library/Application Support/vimo/patch-queue.json"));
  EXPECT_EQ(patch_queue_path("agent.toml"), std::nullopt);
  EXPECT_EQ(patch_queue_temporary_path("/x/patch-queue.json"), fs::path("/x/patch-queue.json.tmp"));
}

TEST_F(PatchQueueFileTest, OneJobIsWrittenInThePrettyLayoutWithoutAFinalLineBreak) {
  Persisted state;
  state.jobs.push_back(job("a\"1", "3pp:homebrew.wget", "wget"));
  state.fruitless_reboots = 2;
  save_patch_queue(state, file);
  EXPECT_EQ(testing::read_file(file),
            "{\n"
            "  \"jobs\": [\n"
            "    {\n"
            "      \"attempt_id\": \"a\\\"1\",\n"
            "      \"patch_id\": \"3pp:homebrew.wget\",\n"
            "      \"kb_article_ids\": [],\n"
            "      \"title\": \"wget\",\n"
            "      \"awaiting_reboot\": false,\n"
            "      \"reboot_until_done\": false\n"
            "    }\n"
            "  ],\n"
            "  \"fruitless_reboots\": 2\n"
            "}");
  EXPECT_FALSE(fs::exists(patch_queue_temporary_path(file)));
  EXPECT_EQ(load_patch_queue(file), state);
}

TEST_F(PatchQueueFileTest, SavingAnEmptyQueueRemovesTheFileAndTheCountWithIt) {
  Persisted state;
  state.jobs.push_back(job("a", "p", "", false, {"KB1", "KB2"}));
  save_patch_queue(state, file);
  ASSERT_TRUE(fs::exists(file));
  state.jobs.clear();
  state.fruitless_reboots = 3;
  save_patch_queue(state, file);
  EXPECT_FALSE(fs::exists(file));
  EXPECT_EQ(load_patch_queue(file), Persisted{});
  // A missing directory is made on the next save.
  Persisted one;
  one.jobs.push_back(job("a", "p"));
  save_patch_queue(one, dir / "sub" / "deeper" / "patch-queue.json");
  EXPECT_EQ(load_patch_queue(dir / "sub" / "deeper" / "patch-queue.json"), one);
}

TEST_F(PatchQueueFileTest, ReadsTheArrayFormDefaultsUnknownMembersAndTrailingWhiteSpace) {
  struct Case {
    const char* name;
    std::string text;
    Persisted expected;
  };
  Persisted array_form;
  array_form.jobs.push_back(job("a1", "p1", "t", true));
  array_form.fruitless_reboots = 2;
  Persisted defaults;
  defaults.jobs.push_back(job("a", "p"));
  const Case cases[] = {
      {"array form", R"([[["a1","p1",[],"t",false,true]],2])", array_form},
      {"only jobs", R"({"jobs":[]})", Persisted{}},
      {"defaults", R"({"jobs":[{"attempt_id":"a","patch_id":"p"}]})", defaults},
      {"unknown members", R"({"x":1,"jobs":[{"attempt_id":"a","y":[1],"patch_id":"p"}]})", defaults},
      {"trailing white space", "{\"jobs\":[{\"attempt_id\":\"a\",\"patch_id\":\"p\"}]}\n  \t\r\n", defaults},
  };
  for (const auto& c : cases) {
    testing::write_file(file, c.text);
    log::CapturedLog log("trace");
    EXPECT_EQ(load_patch_queue(file), c.expected) << c.name;
    EXPECT_TRUE(log.lines().empty()) << c.name;
    EXPECT_TRUE(fs::exists(file)) << c.name;
  }
}

TEST_F(PatchQueueFileTest, AnUnreadableFileIsLoggedAndDeleted) {
  const char* bad[] = {
      R"({"jobs":[],"fruitless_reboots":-1})",
      R"({"jobs":[],"fruitless_reboots":4294967296})",
      R"({"jobs":[]}x)",
      R"({"jobs":[{"patch_id":"p"}]})",
      R"({"jobs":[{"attempt_id":"a","patch_id":"p","title":1}]})",
      R"({"jobs":[],"jobs":[]})",
      R"({"fruitless_reboots":1})",
  };
  for (const char* text : bad) {
    testing::write_file(file, text);
    log::CapturedLog log("trace");
    EXPECT_EQ(load_patch_queue(file), Persisted{}) << text;
    EXPECT_FALSE(fs::exists(file)) << text;
    const auto lines = log.lines();
    ASSERT_EQ(lines.size(), 1u) << text;
    EXPECT_NE(lines[0].find("WARN"), std::string::npos) << lines[0];
    EXPECT_NE(lines[0].find("discarding unreadable patch queue"), std::string::npos) << lines[0];
    EXPECT_NE(lines[0].find(file.string()), std::string::npos) << lines[0];
  }
}

TEST_F(PatchQueueFileTest, AMissingOrNonUtf8FileGivesAnEmptyQueueSilently) {
  log::CapturedLog log("trace");
  EXPECT_EQ(load_patch_queue(file), Persisted{});
  testing::write_file(file, "{\"jobs\":[{\"attempt_id\":\"\xff\",\"patch_id\":\"p\"}]}");
  EXPECT_EQ(load_patch_queue(file), Persisted{});
  EXPECT_TRUE(fs::exists(file));
  EXPECT_TRUE(log.lines().empty());
}

TEST_F(PatchQueueFileTest, AFailedSaveLeavesThePreviousFile) {
  Persisted first;
  first.jobs.push_back(job("a", "p"));
  save_patch_queue(first, file);
  // The temporary path taken by a directory: the write fails, and nothing changes.
  fs::create_directory(patch_queue_temporary_path(file));
  Persisted second = first;
  second.jobs.push_back(job("b", "q"));
  save_patch_queue(second, file);
  EXPECT_EQ(load_patch_queue(file), first);
}

// A FIFO must not hold the read, a link must not be followed (to /dev/zero it would never end),
// and an oversized file is not read; each is named in a warning, and the next save replaces it.
TEST_F(PatchQueueFileTest, ALinkAFifoOrAnOversizedFileIsRefusedWithAWarningAndReplacedOnSave) {
  const fs::path target = dir / "real.json";
  testing::write_file(target, R"({"jobs":[{"attempt_id":"a","patch_id":"p"}]})");
  struct Case {
    const char* name;
    std::function<void()> make;
    const char* reason;
  };
  const Case cases[] = {
      {"link to a good file", [&] { fs::create_symlink(target, file); }, "it is a symbolic link"},
      {"link to /dev/zero", [&] { fs::create_symlink("/dev/zero", file); }, "it is a symbolic link"},
      {"fifo", [&] { ASSERT_EQ(::mkfifo(file.c_str(), 0600), 0); }, "it is not a regular file"},
      {"oversized",
       [&] {
         std::FILE* f = std::fopen(file.c_str(), "w");
         ASSERT_NE(f, nullptr);
         ASSERT_EQ(::ftruncate(::fileno(f), static_cast<off_t>(kMaxPatchQueueFileBytes + 1)), 0);
         std::fclose(f);
       },
       "larger than"},
  };
  for (const Case& c : cases) {
    fs::remove(file);
    c.make();
    {
      log::CapturedLog log("trace");
      EXPECT_EQ(load_patch_queue(file), Persisted{}) << c.name;
      const auto lines = log.lines();
      ASSERT_EQ(lines.size(), 1u) << c.name;
      EXPECT_NE(lines[0].find("WARN ignoring unusable patch queue file"), std::string::npos) << lines[0];
      EXPECT_NE(lines[0].find(c.reason), std::string::npos) << lines[0];
      EXPECT_NE(lines[0].find(file.string()), std::string::npos) << lines[0];
    }
    Persisted state;
    state.jobs.push_back(job("b", "q"));
    save_patch_queue(state, file);
    EXPECT_FALSE(fs::is_symlink(file)) << c.name;
    EXPECT_EQ(load_patch_queue(file), state) << c.name;
  }
  EXPECT_EQ(testing::read_file(target), R"({"jobs":[{"attempt_id":"a","patch_id":"p"}]})");
}

// The temporary file taken by a FIFO or a link before a save: replaced, never opened through.
TEST_F(PatchQueueFileTest, ASaveReplacesAFifoOrALinkAtTheTemporaryPath) {
  const fs::path tmp = patch_queue_temporary_path(file);
  const fs::path outside = dir / "outside";
  testing::write_file(outside, "kept");
  for (int i = 0; i < 2; ++i) {
    fs::remove(tmp);
    if (i == 0) {
      ASSERT_EQ(::mkfifo(tmp.c_str(), 0600), 0);
    } else {
      fs::create_symlink(outside, tmp);
    }
    Persisted state;
    state.jobs.push_back(job("a" + std::to_string(i), "p"));
    save_patch_queue(state, file);
    EXPECT_EQ(load_patch_queue(file), state) << i;
  }
  EXPECT_EQ(testing::read_file(outside), "kept");
}

}  // namespace
}  // namespace vimo
