#include "src/base/shared_dir_file.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "src/base/file_write.h"
#include "src/base/random_uuid.h"

namespace vimo {

namespace fs = std::filesystem;

namespace {

// How deep and how many entries a planted directory may hold before its removal gives up (and
// is tried again, from where it stopped, by the next call).
constexpr int kMaxRemoveDepth = 32;
constexpr std::size_t kMaxRemoveEntries = 100'000;
// Fresh names taken by someone else between our removal and our creation before we give up.
constexpr int kClaimAttempts = 3;

AgentError errno_error(int err, std::string context) { return AgentError::from_errno(err).context(std::move(context)); }

std::string_view kind_of(mode_t mode) {
  if (S_ISLNK(mode)) return "a symbolic link";
  if (S_ISDIR(mode)) return "a directory";
  if (S_ISFIFO(mode)) return "a FIFO";
  if (S_ISSOCK(mode)) return "a socket";
  if (S_ISCHR(mode) || S_ISBLK(mode)) return "a device";
  return "not a regular file";
}

bool is_missing(const AgentError& e) { return e.code() == std::errc::no_such_file_or_directory; }

}  // namespace

Status check_own_file(const struct stat& st, uid_t owner, const fs::path& shown) {
  if (!S_ISREG(st.st_mode)) return error_fmt("{} is {}", shown.string(), kind_of(st.st_mode));
  if (st.st_nlink != 1) return error_fmt("{} has {} links", shown.string(), st.st_nlink);
  if (st.st_uid != owner) return error_fmt("{} belongs to uid {}, not {}", shown.string(), st.st_uid, owner);
  return {};
}

Status check_own_file(int fd, uid_t owner, const fs::path& shown) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return errno_error(errno, fmt::format("reading metadata of {}", shown.string()));
  return check_own_file(st, owner, shown);
}

SharedDir::SharedDir(fs::path path, UniqueFd fd, const struct stat& st)
    : path_(std::move(path)), fd_(std::move(fd)), st_(st) {}

Result<SharedDir> SharedDir::open(const fs::path& dir) {
  const fs::path path = dir.empty() ? fs::path(".") : dir;
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd) return errno_error(errno, fmt::format("opening directory {}", path.string()));
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return errno_error(errno, fmt::format("reading metadata of {}", path.string()));
  return SharedDir(path, std::move(fd), st);
}

bool SharedDir::shared() const { return st_.st_uid != ::geteuid() || (st_.st_mode & (S_IWGRP | S_IWOTH)) != 0; }

Result<UniqueFd> SharedDir::open_own(std::string_view name, int flags, uid_t owner) const {
  const std::string n(name);
  const int open_flags = (flags & ~(O_CREAT | O_TRUNC | O_EXCL)) | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC;
  UniqueFd fd(::openat(fd_.get(), n.c_str(), open_flags));
  if (!fd) {
    const int err = errno;
    // Opening a link with O_NOFOLLOW, or a FIFO for writing without a reader, says little: name
    // what is there.
    struct stat st {};
    if (err != ENOENT && ::fstatat(fd_.get(), n.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
      VIMO_CHECK(check_own_file(st, owner, shown(name)));
    }
    return errno_error(err, fmt::format("opening {}", shown(name).string()));
  }
  VIMO_CHECK(check_own_file(fd.get(), owner, shown(name)));
  if ((flags & O_NONBLOCK) == 0) {
    const int now = ::fcntl(fd.get(), F_GETFL);
    if (now >= 0) (void)::fcntl(fd.get(), F_SETFL, now & ~O_NONBLOCK);
  }
  return fd;
}

Result<UniqueFd> SharedDir::create_new(std::string_view name, int flags, mode_t mode) const {
  const std::string n(name);
  const int open_flags = (flags & ~O_TRUNC) | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC;
  UniqueFd fd(::openat(fd_.get(), n.c_str(), open_flags, mode));
  if (!fd) return errno_error(errno, fmt::format("creating {}", shown(name).string()));
  return fd;
}

Result<UniqueFd> SharedDir::claim(std::string_view name, int flags, mode_t mode) const {
  const uid_t me = ::geteuid();
  for (int attempt = 1;; ++attempt) {
    auto own = open_own(name, flags, me);
    if (own.ok()) return own;
    // Our own file that cannot be opened (no descriptor left, say) is kept.
    struct stat st {};
    const std::string n(name);
    if (::fstatat(fd_.get(), n.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && check_own_file(st, me, shown(name)).ok()) {
      return own;
    }
    if (!is_missing(own.error())) VIMO_CHECK(remove(name));
    auto made = create_new(name, flags, mode);
    if (made.ok() || made.error().code() != std::errc::file_exists || attempt == kClaimAttempts) return made;
  }
}

Status SharedDir::remove(std::string_view name) const {
  const std::string n(name);
  std::size_t budget = kMaxRemoveEntries;
  Status removed = remove_at(fd_.get(), n, shown(name), 0, budget);
  if (removed.ok()) return removed;
  // A tree too deep or too large to remove at once (or one on another file system) is moved
  // aside under a hidden name of its own, so the name is free all the same; what can be removed
  // of it goes now.
  auto hex = random_uuid_hex();
  if (!hex.ok()) return removed;
  const std::string aside = fmt::format(".{}.removed-{}", n, *hex);
  if (::renameat(fd_.get(), n.c_str(), fd_.get(), aside.c_str()) != 0) {
    if (errno == ENOENT) return {};
    return removed;
  }
  budget = kMaxRemoveEntries;
  (void)remove_at(fd_.get(), aside, shown(aside), 0, budget);
  return {};
}

Status SharedDir::remove_at(int dir_fd, const std::string& name, const fs::path& shown, int depth,
                            std::size_t& budget) const {
  if (budget == 0) return error_fmt("{}: too many entries to remove at once", shown.string());
  --budget;
  struct stat st {};
  if (::fstatat(dir_fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno == ENOENT) return {};
    return errno_error(errno, fmt::format("reading metadata of {}", shown.string()));
  }
  if (!S_ISDIR(st.st_mode)) {
    if (::unlinkat(dir_fd, name.c_str(), 0) != 0 && errno != ENOENT) {
      return errno_error(errno, fmt::format("removing {}", shown.string()));
    }
    return {};
  }
  if (st.st_dev != st_.st_dev) return error_fmt("{} is on another file system; not removed", shown.string());
  if (depth >= kMaxRemoveDepth) return error_fmt("{}: directories nested too deep to remove", shown.string());
  {
    UniqueFd sub(::openat(dir_fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (!sub) {
      // Swapped for something else meanwhile: that goes as it is.
      if (errno == ENOTDIR || errno == ELOOP) return remove_at(dir_fd, name, shown, depth, budget);
      if (errno == ENOENT) return {};
      return errno_error(errno, fmt::format("opening {}", shown.string()));
    }
    struct stat sub_st {};
    if (::fstat(sub.get(), &sub_st) != 0 || sub_st.st_dev != st_.st_dev) {
      return error_fmt("{} is on another file system; not removed", shown.string());
    }
    // The names first, then their removal: the listing is not changed under the reader.
    std::vector<std::string> names;
    {
      UniqueFd listing(::dup(sub.get()));
      DIR* d = listing ? ::fdopendir(listing.get()) : nullptr;
      if (d == nullptr) return errno_error(errno, fmt::format("listing {}", shown.string()));
      (void)listing.release();  // closedir closes it
      while (dirent* e = ::readdir(d)) {
        const std::string entry = e->d_name;
        if (entry == "." || entry == "..") continue;
        if (names.size() >= budget) break;
        names.push_back(entry);
      }
      ::closedir(d);
    }
    for (const auto& entry : names) VIMO_CHECK(remove_at(sub.get(), entry, shown / entry, depth + 1, budget));
  }
  if (::unlinkat(dir_fd, name.c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT) {
    return errno_error(errno, fmt::format("removing {}", shown.string()));
  }
  return {};
}

Status SharedDir::replace(std::string_view name, std::string_view bytes, mode_t mode, ModeRule rule) const {
  VIMO_TRY(std::string hex, random_uuid_hex());
  const std::string tmp = fs::path(std::string(name)).replace_extension("tmp." + hyphenated_uuid(hex)).string();
  auto failed = [&](AgentError e) -> Status {
    (void)::unlinkat(fd_.get(), tmp.c_str(), 0);
    return std::move(e).context(fmt::format("writing {}", shown(name).string()));
  };
  auto created = create_new(tmp, O_WRONLY, mode);
  if (!created.ok()) return std::move(created).error().context(fmt::format("writing {}", shown(name).string()));
  UniqueFd fd = std::move(*created);
  if (auto ec = write_all(fd.get(), bytes)) return failed(AgentError::from_io(ec));
  if (rule == ModeRule::Exact) {
    while (::fchmod(fd.get(), mode) != 0) {
      if (errno != EINTR) return failed(AgentError::from_errno(errno));
    }
  }
  if (::close(fd.release()) != 0) return failed(AgentError::from_errno(errno));
  if (::renameat(fd_.get(), tmp.c_str(), fd_.get(), std::string(name).c_str()) != 0) {
    return failed(AgentError::from_errno(errno));
  }
  return {};
}

}  // namespace vimo
