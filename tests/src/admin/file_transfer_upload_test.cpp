#include "src/admin/file_transfer_upload.h"

#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "src/base/base64.h"

#include "tests/support/block.h"
#include "tests/support/temp_dir.h"

namespace vimo::files {
namespace {

namespace fs = std::filesystem;
using vimo::testing::read_file;
using vimo::testing::TempDir;
using vimo::testing::write_file;

class OnePieceUpload : public ::testing::Test {
 protected:
  Result<fs::path> upload(const std::string& dest, const std::string& name, const std::string& data) {
    return testing::block(*rt_, write_upload_into_dir(rt_->blocking_pool(), dest, name, data));
  }
  TempDir dir_;
  std::unique_ptr<Runtime> rt_ = std::move(*Runtime::create({2, 2}));
};

TEST_F(OnePieceUpload, NamesBelowTheDestination) {
  const std::string dest = dir_.path().string();
  const std::pair<std::string, std::string> cases[] = {
      {"/etc/hosts", "=etc/hosts"},
      {"a\\b\\c.txt", "=a/b/c.txt"},
      {"...", "=..."},
      {"../x", "upload name must not contain '..': ../x"},
      {" .. ", "upload name must not contain '..':  .. "},
      {"C:\\temp\\x", "upload name must be relative: C:\\temp\\x"},
      {"./", "upload name resolves to nothing: ./"},
  };
  for (const auto& [name, expected] : cases) {
    auto r = upload(dest, name, base64_encode("data"));
    if (expected.starts_with("=")) {
      ASSERT_TRUE(r.ok()) << name << ": " << r.error().chain_text();
      EXPECT_EQ(*r, dir_ / expected.substr(1)) << name;
      EXPECT_EQ(read_file(*r), "data");
    } else {
      ASSERT_FALSE(r.ok()) << name;
      EXPECT_EQ(r.error().chain_text(), expected);
    }
  }
  write_file(dir_ / "file", "");
  EXPECT_EQ(upload((dir_ / "file").string(), "x", "").error().chain_text(),
            "destination " + (dir_ / "file").string() + " is not a directory");
  EXPECT_EQ(upload("rel", "x", "").error().chain_text(), "path must be absolute: rel");
}

TEST_F(OnePieceUpload, ALinkAtTheTargetIsReplacedNotFollowed) {
  write_file(dir_ / "elsewhere", "keep");
  fs::create_symlink(dir_ / "elsewhere", dir_ / "name.txt");
  auto r = upload(dir_.path().string(), "name.txt", base64_encode("new"));
  ASSERT_TRUE(r.ok()) << r.error().chain_text();
  EXPECT_FALSE(fs::is_symlink(dir_ / "name.txt"));
  EXPECT_EQ(read_file(dir_ / "name.txt"), "new");
  EXPECT_EQ(read_file(dir_ / "elsewhere"), "keep");
  std::size_t entries = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator(dir_.path())) ++entries;
  EXPECT_EQ(entries, 2u);  // no temporary file left
}

}  // namespace
}  // namespace vimo::files
