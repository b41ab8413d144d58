#include "src/platform/path_walk.h"

#include <limits.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/temp_dir.h"

namespace vimo::platform {
namespace {

namespace fs = std::filesystem;
using testing::read_file;
using testing::TempDir;
using testing::write_file;

// Another local user, who may write where the tests let it.
constexpr uid_t kOther = 2001;

// A tree under a directory owned by root (as /tmp is), with links made by root, by the other user
// and by the owner of the directory holding them.
class PathWalk : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "links of another owner are made with lchown, as root";
    fs::create_directories(base() / "real" / "sub");
    write_file(base() / "real" / "sub" / "f", "f");
    write_file(base() / "file", "x");
    fs::create_directory(base() / "shared");
    ASSERT_EQ(::chown((base() / "shared").c_str(), kOther, kOther), 0);
    link("real", "root-link", 0);
    link(base() / "real", "abs-link", 0);
    link("real", "other-link", kOther);
    link("../real", "shared/owner-link", kOther);  // the directory's owner made it
    link("missing/deeper", "dangling", 0);
    link("real/sub/..", "dotdot-link", 0);
    link("loop", "loop", 0);
    link("root-link/sub", "chain-link", 0);
    link("other-link", "to-other-link", 0);  // root's link to the other user's
  }

  fs::path base() const { return dir_.path(); }
  void link(const fs::path& target, const std::string& name, uid_t owner) {
    fs::create_symlink(target, base() / name);
    ASSERT_EQ(::lchown((base() / name).c_str(), owner, owner), 0);
  }
  // The directory a walk ended in, as the system names it.
  static std::string real_dir(const WalkedName& at) {
    return fs::canonical(fs::path("/proc/self/fd") / std::to_string(at.dir.get())).string();
  }

  TempDir dir_;
};

TEST_F(PathWalk, FollowsOnlyLinksOfRootTheRunningUserOrTheDirectoryOwner) {
  const std::string refused = "not following symbolic link " + (base() / "other-link").string() +
                              ": its owner is neither root nor the owner of its directory";
  struct Case {
    std::string path;  // below the base
    bool follow_last;
    std::string dir;    // expected directory below the base ("" for the base), when it succeeds
    std::string name;   // expected name there
    std::string error;  // expected error text, when it fails
  };
  const std::vector<Case> cases = {
      {"real/sub/f", true, "real/sub", "f", ""},
      {"real//./sub/", true, "real", "sub", ""},
      {"root-link/sub/f", true, "real/sub", "f", ""},
      {"abs-link/sub/f", true, "real/sub", "f", ""},
      {"shared/owner-link/sub", true, "real", "sub", ""},
      {"chain-link/f", true, "real/sub", "f", ""},
      {"dotdot-link/sub", true, "real", "sub", ""},
      {"real/sub/../sub/f", true, "real/sub", "f", ""},
      {"root-link", true, "", "real", ""},  // a last link allowed: followed
      {"root-link", false, "", "root-link", ""},
      {"other-link", false, "", "other-link", ""},  // not followed, so not refused
      {"other-link/sub/f", true, "", "", refused},
      {"other-link", true, "", "", refused},
      {"to-other-link/sub", true, "", "", refused},
      {"dangling/x", true, "", "", "No such file or directory (os error 2)"},
      {"loop/x", true, "", "", "Too many levels of symbolic links (os error 40)"},
      {"file/x", true, "", "", "Not a directory (os error 20)"},
      {"missing/x", true, "", "", "No such file or directory (os error 2)"},
      {"real/missing", true, "real", "missing", ""},  // a missing last name is the caller's
  };
  for (const Case& c : cases) {
    const std::string path = (base() / c.path).string();
    Result<WalkedName> at = walk_to_name(path, {.follow_last = c.follow_last});
    if (!c.error.empty()) {
      ASSERT_FALSE(at.ok()) << c.path;
      EXPECT_EQ(at.error().chain_text(), c.error) << c.path;
      continue;
    }
    ASSERT_TRUE(at.ok()) << c.path << ": " << at.error().chain_text();
    EXPECT_EQ(real_dir(*at), c.dir.empty() ? base().string() : (base() / c.dir).string()) << c.path;
    EXPECT_EQ(at->name, c.name) << c.path;
  }
  // The root itself, and a path relative to a directory the caller opened.
  Result<WalkedName> root = walk_to_name("//");
  ASSERT_TRUE(root.ok());
  EXPECT_EQ(root->name, ".");
  EXPECT_EQ(root->path(), "/");
  Result<UniqueFd> real = open_walked_dir((base() / "real").string());
  ASSERT_TRUE(real.ok());
  Result<WalkedName> below = walk_to_name("sub/f", {}, real->get(), "/shown");
  ASSERT_TRUE(below.ok());
  EXPECT_EQ(below->path(), "/shown/sub/f");
}

TEST_F(PathWalk, CreatesMissingDirectoriesButNeverThroughARefusedOrDanglingLink) {
  Result<WalkedName> made = walk_to_name((base() / "new" / "a" / "f").string(), {.create_dirs = true});
  ASSERT_TRUE(made.ok()) << made.error().chain_text();
  EXPECT_TRUE(fs::is_directory(base() / "new" / "a"));
  EXPECT_FALSE(fs::exists(base() / "new" / "a" / "f"));  // the last name is the caller's to make
  EXPECT_TRUE(open_walked_dir((base() / "root-link" / "made").string(), {.create_dirs = true}).ok());
  EXPECT_TRUE(fs::is_directory(base() / "real" / "made"));

  EXPECT_FALSE(open_walked_dir((base() / "other-link" / "planted").string(), {.create_dirs = true}).ok());
  EXPECT_FALSE(fs::exists(base() / "real" / "planted"));
  Result<UniqueFd> dangling = open_walked_dir((base() / "dangling" / "x").string(), {.create_dirs = true});
  ASSERT_FALSE(dangling.ok());
  EXPECT_EQ(dangling.error().chain_text(), "File exists (os error 17)");
  EXPECT_FALSE(fs::exists(base() / "missing"));
  Result<UniqueFd> onto_file = open_walked_dir((base() / "file").string(), {.create_dirs = true});
  ASSERT_FALSE(onto_file.ok());
  EXPECT_EQ(onto_file.error().chain_text(), "Not a directory (os error 20)");
}

TEST_F(PathWalk, APathTheSystemCouldNotNameIsRefusedWhole) {
  // Short components, so that only the whole path is too long: never walked into a deep tree.
  std::string deep = base().string();
  while (deep.size() < PATH_MAX) deep += "/d";
  Result<UniqueFd> made = open_walked_dir(deep, {.create_dirs = true});
  ASSERT_FALSE(made.ok());
  EXPECT_EQ(made.error().chain_text(), "File name too long (os error 36)");
  EXPECT_FALSE(fs::exists(base() / "d"));
}

TEST_F(PathWalk, TheRunningUsersOwnLinksAreFollowedForIt) {
  // As the other user in a root-owned sticky directory others can write (the helper's case in
  // /tmp): its own link is followed, root's too, a third user's is not.
  fs::permissions(base(), fs::perms::all | fs::perms::sticky_bit);
  link("real", "mine", kOther);
  link("real", "third", kOther + 1);
  const pid_t pid = ::fork();
  if (pid == 0) {
    if (::setgid(kOther) != 0 || ::setuid(kOther) != 0) ::_exit(10);
    if (!walk_to_name((base() / "mine" / "sub").string()).ok()) ::_exit(11);
    if (!walk_to_name((base() / "root-link" / "sub").string()).ok()) ::_exit(12);
    if (walk_to_name((base() / "third" / "sub").string()).ok()) ::_exit(13);
    ::_exit(0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST_F(PathWalk, RemovingATreeNeverFollowsItsLinks) {
  const fs::path tree = base() / "tree";
  fs::create_directories(tree / "a" / "b");
  write_file(tree / "a" / "b" / "f", "f");
  write_file(tree / "top", "t");
  fs::create_directory_symlink(base() / "real", tree / "a" / "to-real");
  fs::create_symlink(base() / "real" / "sub" / "f", tree / "to-file");
  Result<UniqueFd> holder = open_walked_dir(base().string());
  ASSERT_TRUE(holder.ok());
  ASSERT_TRUE(remove_tree_at(holder->get(), "tree").ok());
  EXPECT_FALSE(fs::exists(fs::symlink_status(tree)));
  EXPECT_EQ(read_file(base() / "real" / "sub" / "f"), "f");
  EXPECT_TRUE(remove_tree_at(holder->get(), "tree").ok()) << "a vanished name is no error";
  // A link given as the tree is removed itself.
  ASSERT_TRUE(remove_tree_at(holder->get(), "root-link").ok());
  EXPECT_FALSE(fs::exists(fs::symlink_status(base() / "root-link")));
  EXPECT_TRUE(fs::exists(base() / "real" / "sub" / "f"));
}

}  // namespace
}  // namespace vimo::platform
