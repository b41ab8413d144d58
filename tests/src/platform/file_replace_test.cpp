#include "src/platform/file_replace.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <optional>

#include <gtest/gtest.h>

#include "src/base/unique_fd.h"
#include "src/platform/rename_no_replace.h"

#include "tests/support/temp_dir.h"

namespace vimo::platform {
namespace {

using testing::read_file;
using testing::TempDir;
using testing::write_file;

class FileReplace : public ::testing::Test {
 protected:
  void SetUp() override { dirfd_ = UniqueFd(::open(dir_.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)); }

  // The names in the directory.
  std::vector<std::string> names() const {
    std::vector<std::string> out;
    for (const auto& e : std::filesystem::directory_iterator(dir_.path())) out.push_back(e.path().filename());
    std::sort(out.begin(), out.end());
    return out;
  }

  TempDir dir_;
  UniqueFd dirfd_;
};

TEST_F(FileReplace, ReplacesTheFileWithItsModeAndLeavesNoTemporary) {
  write_file(dir_ / "f", "old");
  ReplaceOptions options;
  options.mode = 0640;
  std::optional<std::string> temp_seen;
  options.before_rename = [&](const std::string& temp_name) -> Status {
    temp_seen = read_file(dir_ / temp_name);
    EXPECT_EQ(read_file(dir_ / "f"), "old");
    return {};
  };
  ASSERT_TRUE(replace_file_atomically(dirfd_.get(), "f", "new bytes", options).ok());
  EXPECT_EQ(temp_seen, "new bytes");
  EXPECT_EQ(read_file(dir_ / "f"), "new bytes");
  struct stat st {};
  ASSERT_EQ(::stat((dir_ / "f").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0640u);
  EXPECT_EQ(names(), std::vector<std::string>{"f"});
}

TEST_F(FileReplace, AFailureNamesItsStepAndOnlyAfterTheRenameIsTheNewFileInPlace) {
  struct Case {
    ReplaceStep fail_at;
    const char* expect_content;
  };
  const Case cases[] = {
      {ReplaceStep::CreateTemp, "old"},   {ReplaceStep::WriteTemp, "old"}, {ReplaceStep::SyncTemp, "old"},
      {ReplaceStep::BeforeRename, "old"}, {ReplaceStep::Rename, "old"},    {ReplaceStep::AfterRename, "new"},
  };
  for (const auto& c : cases) {
    write_file(dir_ / "f", "old");
    ReplaceOptions options;
    options.fault = [&](ReplaceStep step) {
      return step == c.fail_at ? std::make_error_code(std::errc::no_space_on_device) : std::error_code();
    };
    options.before_rename = [&](const std::string&) -> Status {
      if (c.fail_at == ReplaceStep::BeforeRename) return error_from_message("temp check");
      return {};
    };
    options.after_rename = [&]() -> Status {
      if (c.fail_at == ReplaceStep::AfterRename) return error_from_message("final check");
      return {};
    };
    auto r = replace_file_atomically(dirfd_.get(), "f", "new", options);
    ASSERT_FALSE(r.ok()) << static_cast<int>(c.fail_at);
    EXPECT_EQ(r.error().step, c.fail_at);
    if (c.fail_at == ReplaceStep::BeforeRename || c.fail_at == ReplaceStep::AfterRename) {
      EXPECT_EQ(r.error().error.chain().size(), 1u);
    } else {
      EXPECT_EQ(r.error().error.code(), std::errc::no_space_on_device);
    }
    EXPECT_EQ(read_file(dir_ / "f"), c.expect_content) << static_cast<int>(c.fail_at);
    EXPECT_EQ(names(), std::vector<std::string>{"f"}) << static_cast<int>(c.fail_at);
  }
}

TEST_F(FileReplace, WithoutReplacingAnExistingFileStaysAndTheTemporaryGoes) {
  write_file(dir_ / "f", "old");
  ReplaceOptions options;
  options.replace_existing = false;
  auto r = replace_file_atomically(dirfd_.get(), "f", "new", options);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().step, ReplaceStep::Rename);
  EXPECT_EQ(r.error().error.code(), std::errc::file_exists);
  EXPECT_EQ(read_file(dir_ / "f"), "old");
  EXPECT_EQ(names(), std::vector<std::string>{"f"});

  ASSERT_TRUE(replace_file_atomically(dirfd_.get(), "g", "fresh", options).ok());
  EXPECT_EQ(read_file(dir_ / "g"), "fresh");
}

TEST_F(FileReplace, RenameWithoutReplaceMovesOnlyToAFreeName) {
  write_file(dir_ / "a", "a");
  write_file(dir_ / "b", "b");
  EXPECT_EQ(rename_no_replace_at(dirfd_.get(), "a", "b"), std::errc::file_exists);
  EXPECT_EQ(read_file(dir_ / "b"), "b");
  EXPECT_FALSE(rename_no_replace_at(dirfd_.get(), "a", "c"));
  EXPECT_EQ(read_file(dir_ / "c"), "a");
  EXPECT_EQ(names(), (std::vector<std::string>{"b", "c"}));
}

}  // namespace
}  // namespace vimo::platform
