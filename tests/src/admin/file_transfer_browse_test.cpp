#include "src/admin/file_transfer_browse.h"

#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "src/admin/file_transfer.h"
#include "src/admin/file_transfer_paths.h"

#include "tests/support/block.h"
#include "tests/support/scoped_env.h"
#include "tests/support/temp_dir.h"

namespace vimo::files {
namespace {

namespace fs = std::filesystem;
using vimo::testing::ScopedEnv;
using vimo::testing::TempDir;
using vimo::testing::write_file;

class Browse : public ::testing::Test {
 protected:
  Result<std::vector<RemoteFsEntry>> list(const fs::path& path) {
    return testing::block(*rt_, list_remote_dir(rt_->blocking_pool(), path.string()));
  }
  Status mkdir(const std::string& path) { return testing::block(*rt_, make_remote_dir(rt_->blocking_pool(), path)); }
  Status remove(const std::string& path, bool recursive) {
    return testing::block(*rt_, delete_remote_path(rt_->blocking_pool(), path, recursive));
  }

  TempDir dir_;
  std::unique_ptr<Runtime> rt_ = std::move(*Runtime::create({2, 2}));
};

TEST_F(Browse, DirectoriesFirstThenByLowerCaseName) {
  fs::create_directory(dir_ / "b");
  fs::create_directory(dir_ / "A");
  write_file(dir_ / "c.txt", "ccc");
  write_file(dir_ / "B.txt", "bb");
  fs::create_directory_symlink(dir_ / "b", dir_ / "a-link");
  write_file(dir_ / "bad\xff.txt", "x");
  auto entries = list(dir_.path());
  ASSERT_TRUE(entries.ok()) << entries.error().chain_text();
  std::vector<std::string> names;
  for (const auto& e : *entries) names.push_back(e.name);
  EXPECT_EQ(names, (std::vector<std::string>{"A", "b", "a-link", "B.txt", "bad\xEF\xBF\xBD.txt", "c.txt"}));
  EXPECT_TRUE((*entries)[0].is_dir);
  EXPECT_EQ((*entries)[0].size_bytes, 0u);
  // A link to a directory is listed as what it is, with its own size.
  EXPECT_FALSE((*entries)[2].is_dir);
  EXPECT_EQ((*entries)[2].size_bytes, (dir_ / "b").string().size());
  EXPECT_EQ((*entries)[5].size_bytes, 3u);
  EXPECT_TRUE((*entries)[5].modified_unix_secs.has_value());
}

TEST_F(Browse, EqualKeysKeepTheirOrderAndOldTimesAreLeftOut) {
  std::vector<RemoteFsEntry> entries{{"b", false, 0, {}}, {"B", false, 0, {}}, {"a", false, 0, {}}, {"x", true, 0, {}}};
  sort_remote_entries(entries);
  EXPECT_EQ(entries[0].name, "x");
  EXPECT_EQ(entries[1].name, "a");
  EXPECT_EQ(entries[2].name, "b");
  EXPECT_EQ(entries[3].name, "B");

  write_file(dir_ / "old", "");
  const timeval before_1970[2] = {{-100, 0}, {-100, 0}};
  ASSERT_EQ(::utimes((dir_ / "old").c_str(), before_1970), 0);
  auto listed = list(dir_.path());
  ASSERT_TRUE(listed.ok());
  ASSERT_EQ(listed->size(), 1u);
  EXPECT_FALSE((*listed)[0].modified_unix_secs.has_value());
}

TEST_F(Browse, ListingFailuresCarryThePath) {
  EXPECT_EQ(list("relative").error().chain_text(), "path must be absolute: relative");
  const std::string missing = (dir_ / "missing").string();
  EXPECT_EQ(list(missing).error().chain_text(), "listing " + missing + ": No such file or directory (os error 2)");
}

TEST_F(Browse, MakeDirectoryCreatesAncestorsAndAcceptsAnExistingOne) {
  const std::string deep = (dir_ / "x" / "y").string();
  EXPECT_TRUE(mkdir(deep).ok());
  EXPECT_TRUE(fs::is_directory(deep));
  EXPECT_TRUE(mkdir(deep).ok());
  write_file(dir_ / "file", "");
  auto failed = mkdir((dir_ / "file").string());
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().chain().front(), "creating directory " + (dir_ / "file").string());
  EXPECT_EQ(mkdir("/a/../b").error().chain_text(), "path must not contain '..': /a/../b");
}

// The path of 64 KiB is clipped in the result's message; the reason it failed stays whole.
TEST_F(Browse, AnOverlongPathsResultKeepsItsCause) {
  const std::string cause = ": File name too long (os error 36)";
  for (const std::string& path : {(dir_ / std::string(65'536, 'n')).string(), "/" + std::string(65'535, 'n'),
                                  dir_.path().string() + std::string(32'768, 'n') + "/" + std::string(32'768, 'm')}) {
    const Status made = mkdir(path);
    ASSERT_FALSE(made.ok());
    const agent::RemoteFsMkdirResult result = remote_fs_mkdir_result("dev", "s", path, made);
    EXPECT_EQ(result.path, path);
    EXPECT_LE(result.message.size(), kResultMessageLimit);
    EXPECT_TRUE(result.message.starts_with("creating directory " + path.substr(0, 64))) << result.message.substr(0, 99);
    EXPECT_TRUE(result.message.ends_with(cause)) << result.message.substr(result.message.size() - 64);
  }
}

TEST_F(Browse, DeleteRules) {
  EXPECT_EQ(remove("/", true).error().chain_text(), "refusing to delete root path: \"/\"");
  EXPECT_EQ(remove("//", true).error().chain_text(), "refusing to delete root path: \"//\"");
  EXPECT_EQ(remove("/tmp/../x", true).error().chain_text(), "path must not contain '..': /tmp/../x");
  const std::string missing = (dir_ / "mi\"ss").string();
  EXPECT_EQ(remove(missing, false).error().chain_text(),
            "stat \"" + (dir_ / "mi\\\"ss").string() + "\": No such file or directory (os error 2)");

  fs::create_directory(dir_ / "empty");
  EXPECT_EQ(remove((dir_ / "empty").string(), false).error().chain_text(),
            (dir_ / "empty").string() + " is a directory; pass recursive=true to delete it");
  fs::create_directories(dir_ / "tree" / "sub");
  write_file(dir_ / "tree" / "sub" / "f", "x");
  EXPECT_TRUE(remove((dir_ / "tree").string(), true).ok());
  EXPECT_FALSE(fs::exists(dir_ / "tree"));

  // A link goes, its target stays.
  write_file(dir_ / "target", "keep");
  fs::create_symlink(dir_ / "target", dir_ / "link");
  fs::create_directory_symlink(dir_ / "empty", dir_ / "dir-link");
  EXPECT_TRUE(remove((dir_ / "link").string(), false).ok());
  EXPECT_TRUE(remove((dir_ / "dir-link").string(), false).ok());
  EXPECT_TRUE(fs::exists(dir_ / "target"));
  EXPECT_TRUE(fs::exists(dir_ / "empty"));

  ASSERT_EQ(::mkfifo((dir_ / "fifo").c_str(), 0600), 0);
  EXPECT_EQ(remove((dir_ / "fifo").string(), true).error().chain_text(),
            "unsupported file type at " + (dir_ / "fifo").string());
}

TEST(BrowserRoots, RootThenHome) {
  {
    ScopedEnv home("HOME", "/Users/ana");
    EXPECT_EQ(file_browser_roots(), (std::vector<std::string>{"/", "/Users/ana"}));
  }
  {
    ScopedEnv home("HOME", "/");
    EXPECT_EQ(file_browser_roots(), (std::vector<std::string>{"/"}));
  }
  {
    ScopedEnv home("HOME", "/Users/\xff");
    EXPECT_EQ(file_browser_roots(), (std::vector<std::string>{"/", "/Users/\xEF\xBF\xBD"}));
  }
}

}  // namespace
}  // namespace vimo::files
