#include "src/base/shared_dir_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tests/support/temp_dir.h"

namespace vimo {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;

constexpr uid_t kOtherUid = 2001;

// A sticky directory anyone may write to, with a file of root's elsewhere that a planted name
// may point at.
struct Shared {
  testing::TempDir tmp;
  fs::path dir = tmp / "shared";
  fs::path vault = tmp / "vault";
  fs::path precious = vault / "precious";

  Shared() {
    fs::create_directories(dir);
    fs::permissions(dir, fs::perms::all | fs::perms::sticky_bit);
    fs::create_directories(vault);
    testing::write_file(precious, "root's data");
  }
  SharedDir open() const {
    auto d = SharedDir::open(dir);
    EXPECT_TRUE(d.ok());
    return std::move(*d);
  }
  void chown_to(const fs::path& p, uid_t uid) const { ASSERT_EQ(::lchown(p.c_str(), uid, uid), 0) << p; }
};

// What another user (or a mistake) may have put at the name "f" first.
struct Planting {
  const char* name;
  std::function<void(const Shared&)> plant;
  const char* refused;  // the text of the refusal by open_own, "" when it is our own file
};

std::vector<Planting> plantings() {
  return {
      {"our own file", [](const Shared& s) { testing::write_file(s.dir / "f", "ours"); }, ""},
      {"a link to a file of ours",
       [](const Shared& s) {
         fs::create_symlink(s.precious, s.dir / "f");
         s.chown_to(s.dir / "f", kOtherUid);
       },
       "is a symbolic link"},
      {"a second link to a file of ours", [](const Shared& s) { fs::create_hard_link(s.precious, s.dir / "f"); },
       "has 2 links"},
      {"another user's file",
       [](const Shared& s) {
         testing::write_file(s.dir / "f", "theirs");
         s.chown_to(s.dir / "f", kOtherUid);
       },
       "belongs to uid 2001, not 0"},
      {"a FIFO", [](const Shared& s) { ASSERT_EQ(::mkfifo((s.dir / "f").c_str(), 0666), 0); }, "is a FIFO"},
      {"a directory with a link inside",
       [](const Shared& s) {
         fs::create_directories(s.dir / "f" / "sub");
         fs::create_symlink(s.vault, s.dir / "f" / "sub" / "vault");
       },
       "is a directory"},
  };
}

TEST(SharedDirFile, OpensOnlyOurOwnSingleLinkRegularFile) {
  for (const auto& p : plantings()) {
    for (int flags : {O_RDONLY, O_WRONLY | O_APPEND, O_RDWR | O_TRUNC}) {
      Shared s;
      p.plant(s);
      auto fd = s.open().open_own("f", flags, 0);
      if (*p.refused == '\0') {
        ASSERT_TRUE(fd.ok()) << p.name << ": " << fd.error().chain_text();
        EXPECT_EQ(testing::read_file(s.dir / "f"), "ours") << p.name;  // never truncated by the open
      } else {
        ASSERT_FALSE(fd.ok()) << p.name << " " << flags;
        EXPECT_THAT(fd.error().chain_text(), HasSubstr(p.refused)) << p.name << " " << flags;
      }
      EXPECT_EQ(testing::read_file(s.precious), "root's data") << p.name;
    }
  }
  Shared s;
  auto missing = s.open().open_own("f", O_RDONLY, 0);
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().code(), std::errc::no_such_file_or_directory);
  // The expected owner is the caller's to name: the banner's user, say.
  testing::write_file(s.dir / "f", "theirs");
  s.chown_to(s.dir / "f", kOtherUid);
  EXPECT_TRUE(s.open().open_own("f", O_RDONLY, kOtherUid).ok());
}

TEST(SharedDirFile, ClaimKeepsOurOwnFileAndReplacesAnythingElse) {
  for (const auto& p : plantings()) {
    Shared s;
    p.plant(s);
    auto fd = s.open().claim("f", O_WRONLY | O_APPEND, 0600);
    ASSERT_TRUE(fd.ok()) << p.name << ": " << fd.error().chain_text();
    ASSERT_EQ(::write(fd->get(), "+", 1), 1);
    struct stat st {};
    ASSERT_EQ(::lstat((s.dir / "f").c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode)) << p.name;
    EXPECT_EQ(st.st_nlink, 1u) << p.name;
    EXPECT_EQ(st.st_uid, ::geteuid()) << p.name;
    EXPECT_EQ(testing::read_file(s.dir / "f"), *p.refused == '\0' ? "ours+" : "+") << p.name;
    if (*p.refused != '\0') {
      EXPECT_EQ(st.st_mode & 07777, 0600u) << p.name;
    }
    EXPECT_EQ(testing::read_file(s.precious), "root's data") << p.name;
    EXPECT_TRUE(fs::exists(s.vault)) << p.name;
  }
}

TEST(SharedDirFile, RemovesTreesWithoutFollowingLinksAndFreesTheNameOfOnesTooDeep) {
  Shared s;
  fs::path deep = s.dir / "f";
  for (int i = 0; i < 40; ++i) deep /= "d";
  fs::create_directories(deep);
  fs::create_symlink(s.vault, deep / "vault");
  fs::create_symlink(s.vault, s.dir / "f" / "vault");
  testing::write_file(s.dir / "f" / "file", "x");
  ASSERT_TRUE(s.open().remove("f").ok());
  EXPECT_FALSE(fs::exists(fs::symlink_status(s.dir / "f")));
  EXPECT_EQ(testing::read_file(s.precious), "root's data");
  EXPECT_TRUE(s.open().remove("f").ok());  // nothing there: no error

  // What could not go at once has a hidden name now; the name itself is free.
  std::size_t aside = 0;
  for (const auto& e : fs::directory_iterator(s.dir)) {
    EXPECT_THAT(e.path().filename().string(), HasSubstr(".f.removed-"));
    ++aside;
  }
  EXPECT_LE(aside, 1u);
}

TEST(SharedDirFile, ReplaceRenamesAFreshFileOverWhatIsThere) {
  struct Case {
    mode_t mode;
    ModeRule rule;
    mode_t want;
  };
  const Case modes[] = {{0644, ModeRule::Exact, 0644}, {0666, ModeRule::BeforeUmask, 0666 & ~022}};
  const mode_t old_umask = ::umask(022);
  for (const auto& p : plantings()) {
    if (std::string(p.name).find("directory") != std::string::npos) continue;  // rename cannot replace one
    for (const auto& m : modes) {
      Shared s;
      p.plant(s);
      ASSERT_TRUE(s.open().replace("f", "new", m.mode, m.rule).ok()) << p.name;
      struct stat st {};
      ASSERT_EQ(::lstat((s.dir / "f").c_str(), &st), 0);
      EXPECT_TRUE(S_ISREG(st.st_mode)) << p.name;
      EXPECT_EQ(st.st_nlink, 1u) << p.name;
      EXPECT_EQ(st.st_mode & 07777, m.want) << p.name;
      EXPECT_EQ(testing::read_file(s.dir / "f"), "new") << p.name;
      EXPECT_EQ(testing::read_file(s.precious), "root's data") << p.name;
      std::size_t entries = 0;
      for ([[maybe_unused]] const auto& e : fs::directory_iterator(s.dir)) ++entries;
      EXPECT_EQ(entries, 1u) << p.name;  // no temporary file left
    }
  }
  ::umask(old_umask);

  // A directory at the name keeps the rename from happening; nothing is left beside it.
  Shared s;
  fs::create_directories(s.dir / "f" / "inner");
  auto failed = s.open().replace("f", "new", 0644, ModeRule::Exact);
  ASSERT_FALSE(failed.ok());
  EXPECT_THAT(failed.error().chain_text(), HasSubstr("writing " + (s.dir / "f").string()));
  std::size_t entries = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator(s.dir)) ++entries;
  EXPECT_EQ(entries, 1u);
}

TEST(SharedDirFile, SharedMeansAnotherOwnerOrWritableByOthers) {
  testing::TempDir tmp;
  struct Case {
    fs::perms perms;
    uid_t owner;
    bool shared;
  };
  const Case cases[] = {
      {fs::perms::owner_all, 0, false},
      {fs::perms::owner_all | fs::perms::group_read | fs::perms::others_read, 0, false},
      {fs::perms::all | fs::perms::sticky_bit, 0, true},
      {fs::perms::owner_all | fs::perms::group_all, 0, true},
      {fs::perms::owner_all, kOtherUid, true},
  };
  for (const auto& c : cases) {
    fs::permissions(tmp.path(), c.perms);
    ASSERT_EQ(::chown(tmp.path().c_str(), c.owner, 0), 0);
    auto d = SharedDir::open(tmp.path());
    ASSERT_TRUE(d.ok());
    EXPECT_EQ(d->shared(), c.shared) << static_cast<int>(c.perms) << " " << c.owner;
  }
  ASSERT_EQ(::chown(tmp.path().c_str(), 0, 0), 0);
  auto missing = SharedDir::open(tmp / "missing");
  ASSERT_FALSE(missing.ok());
  EXPECT_THAT(missing.error().chain_text(), HasSubstr("missing"));
}

}  // namespace
}  // namespace vimo
