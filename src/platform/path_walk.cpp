#include "src/platform/path_walk.h"

#include <dirent.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <deque>
#include <memory>
#include <utility>
#include <vector>

#include <fmt/format.h>

namespace vimo::platform {

namespace {

struct Piece {
  std::string name;
  bool creatable = true;  // false inside a followed link's target
};

struct OpenDir {
  UniqueFd fd;
  std::string path;
  uid_t owner = 0;
};

std::string child_path(const std::string& dir, std::string_view name) {
  if (dir == "/") return fmt::format("/{}", name);
  return fmt::format("{}/{}", dir, name);
}

AgentError errno_error(int err) { return AgentError::from_errno(err); }

// The pieces of a path text, "" and "." dropped.
void add_pieces(std::deque<Piece>& pending, std::string_view text, bool creatable) {
  std::vector<Piece> pieces;
  std::size_t start = 0;
  while (start <= text.size()) {
    std::size_t end = text.find('/', start);
    if (end == std::string_view::npos) end = text.size();
    const std::string_view piece = text.substr(start, end - start);
    if (!piece.empty() && piece != ".") pieces.push_back({std::string(piece), creatable});
    start = end + 1;
  }
  pending.insert(pending.begin(), pieces.begin(), pieces.end());
}

Result<OpenDir> open_dir_at(int at, const char* name, std::string path) {
  UniqueFd fd(::openat(at, name, kWalkDirFlags));
  if (!fd) return errno_error(errno);
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return errno_error(errno);
  if (!S_ISDIR(st.st_mode)) return errno_error(ENOTDIR);
  return OpenDir{std::move(fd), std::move(path), st.st_uid};
}

bool may_follow(uid_t link_owner, uid_t dir_owner) {
  return link_owner == 0 || link_owner == ::geteuid() || link_owner == dir_owner;
}

class Walk {
 public:
  Status start(std::string_view path, int start_fd, std::string_view start_path) {
    if (path.find('\0') != std::string_view::npos) return errno_error(EINVAL);
    // What the system would refuse as a whole path, refused as a whole here too, rather than
    // walked piece by piece into a tree no path can name.
    std::size_t whole = path.size();
    if (!path.starts_with('/') && start_fd != AT_FDCWD) whole += start_path.size() + 1;
    if (whole >= PATH_MAX) return errno_error(ENAMETOOLONG);
    if (path.starts_with('/')) {
      VIMO_CHECK(restart_at_root());
    } else {
      VIMO_TRY(OpenDir first, open_dir_at(start_fd, ".", std::string(start_path)));
      stack_.push_back(std::move(first));
    }
    add_pieces(pending_, path, true);
    return {};
  }

  // Enters every pending piece, or all but the last when `last` is false.
  Status run(bool last, bool create) {
    while (!pending_.empty()) {
      if (pending_.front().name == "..") {
        pending_.pop_front();
        if (stack_.size() > 1) stack_.pop_back();
        continue;
      }
      if (pending_.size() == 1 && !last) return {};
      Piece piece = std::move(pending_.front());
      pending_.pop_front();
      VIMO_CHECK(enter(piece, create));
    }
    return {};
  }

  // When the last pending piece is a link the rule allows, replaces it by the link's target and
  // gives true; false when it is anything else or missing.
  Result<bool> follow_last() {
    if (pending_.empty()) return false;
    struct stat st {};
    if (::fstatat(top().fd.get(), pending_.front().name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      if (errno == ENOENT) return false;
      return errno_error(errno);
    }
    if (!S_ISLNK(st.st_mode)) return false;
    Piece piece = std::move(pending_.front());
    pending_.pop_front();
    VIMO_CHECK(follow(piece.name, st));
    return true;
  }

  WalkedName finish() {
    WalkedName at;
    at.name = pending_.empty() ? std::string(".") : pending_.front().name;
    at.dir_path = top().path;
    at.dir = std::move(top().fd);
    return at;
  }

  UniqueFd take_top() { return std::move(top().fd); }

 private:
  OpenDir& top() { return stack_.back(); }

  Status restart_at_root() {
    stack_.clear();
    VIMO_TRY(OpenDir root, open_dir_at(AT_FDCWD, "/", "/"));
    stack_.push_back(std::move(root));
    return {};
  }

  Status enter(const Piece& piece, bool create) {
    for (int attempt = 0;; ++attempt) {
      OpenDir& dir = top();
      Result<OpenDir> child = open_dir_at(dir.fd.get(), piece.name.c_str(), child_path(dir.path, piece.name));
      if (child.ok()) {
        stack_.push_back(std::move(child).value());
        return {};
      }
      const int err = child.error().code().value();
      if (err == ENOENT && create && piece.creatable && attempt < 4) {
        // Made here, or by someone else meanwhile: either way it is looked at again.
        if (::mkdirat(dir.fd.get(), piece.name.c_str(), 0777) == 0 || errno == EEXIST) continue;
        return errno_error(errno);
      }
      // Inside a link's target nothing is made: the link's name is what exists, as mkdir -p says.
      if (err == ENOENT && create && !piece.creatable) return errno_error(EEXIST);
      if (err == ELOOP || err == ENOTDIR || err == EMLINK) {
        struct stat st {};
        if (::fstatat(dir.fd.get(), piece.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode)) {
          return follow(piece.name, st);
        }
      }
      return errno_error(err);
    }
  }

  // Puts the target of the link `name` in the top directory in front of the pending pieces.
  Status follow(const std::string& name, const struct stat& link) {
    OpenDir& dir = top();
    const std::string shown = child_path(dir.path, name);
    if (!may_follow(link.st_uid, dir.owner)) {
      return error_fmt("not following symbolic link {}: its owner is neither root nor the owner of its directory",
                       shown);
    }
    if (++links_ > kMaxWalkLinks) return errno_error(ELOOP);
    std::string target(PATH_MAX, '\0');
    const ssize_t n = ::readlinkat(dir.fd.get(), name.c_str(), target.data(), target.size());
    if (n < 0) return errno_error(errno);
    if (static_cast<std::size_t>(n) >= target.size()) return errno_error(ENAMETOOLONG);
    target.resize(static_cast<std::size_t>(n));
    if (target.empty()) return errno_error(ENOENT);
    if (target.starts_with('/')) VIMO_CHECK(restart_at_root());
    add_pieces(pending_, target, false);
    return {};
  }

  std::vector<OpenDir> stack_;
  std::deque<Piece> pending_;
  int links_ = 0;
};

struct DirCloser {
  void operator()(DIR* d) const { ::closedir(d); }
};
using DirHandle = std::unique_ptr<DIR, DirCloser>;

// The directory `name` in `parent` opened for reading, or null (errno set) when it cannot be.
DirHandle open_for_listing(int parent, const char* name) {
  UniqueFd fd(::openat(parent, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd) return nullptr;
  DIR* d = ::fdopendir(fd.get());
  if (d == nullptr) return nullptr;
  fd.release();
  return DirHandle(d);
}

}  // namespace

std::string WalkedName::path() const { return name == "." ? dir_path : child_path(dir_path, name); }

Result<WalkedName> walk_to_name(std::string_view path, WalkOptions options, int start, std::string_view start_path) {
  Walk walk;
  VIMO_CHECK(walk.start(path, start, start_path));
  while (true) {
    VIMO_CHECK(walk.run(false, options.create_dirs));
    if (!options.follow_last) break;
    VIMO_TRY(const bool followed, walk.follow_last());
    if (!followed) break;
  }
  return walk.finish();
}

Result<UniqueFd> open_walked_dir(std::string_view path, WalkOptions options, int start, std::string_view start_path) {
  Walk walk;
  VIMO_CHECK(walk.start(path, start, start_path));
  VIMO_CHECK(walk.run(true, options.create_dirs));
  return walk.take_top();
}

Result<UniqueFd> open_walked(const WalkedName& at, int flags, mode_t mode) {
  UniqueFd fd(::openat(at.dir.get(), at.name.c_str(), flags | O_NOFOLLOW | O_CLOEXEC, mode));
  if (!fd) return errno_error(errno);
  return fd;
}

Status remove_tree_at(int dir, const std::string& name) {
  struct Level {
    DirHandle handle;
    std::string name;
  };
  // Unlinks a name that is no directory (or no longer one); a vanished name is no error.
  auto unlink_plain = [](int at, const char* entry) -> Status {
    if (::unlinkat(at, entry, 0) != 0 && errno != ENOENT) return errno_error(errno);
    return {};
  };
  std::vector<Level> stack;
  {
    DirHandle top = open_for_listing(dir, name.c_str());
    if (!top) {
      if (errno == ENOENT) return {};
      if (errno == ENOTDIR || errno == ELOOP) return unlink_plain(dir, name.c_str());
      return errno_error(errno);
    }
    stack.push_back({std::move(top), name});
  }
  while (!stack.empty()) {
    const int here = ::dirfd(stack.back().handle.get());
    errno = 0;
    const dirent* entry = ::readdir(stack.back().handle.get());
    if (entry == nullptr) {
      if (errno != 0) return errno_error(errno);
      const std::string done = std::move(stack.back().name);
      stack.pop_back();
      const int parent = stack.empty() ? dir : ::dirfd(stack.back().handle.get());
      if (::unlinkat(parent, done.c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT) return errno_error(errno);
      continue;
    }
    const std::string_view entry_name(entry->d_name);
    if (entry_name == "." || entry_name == "..") continue;
    struct stat st {};
    if (::fstatat(here, entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
      if (errno == ENOENT) continue;
      return errno_error(errno);
    }
    if (!S_ISDIR(st.st_mode)) {
      VIMO_CHECK(unlink_plain(here, entry->d_name));
      continue;
    }
    std::string child(entry_name);
    DirHandle sub = open_for_listing(here, child.c_str());
    if (!sub) {
      if (errno == ENOENT) continue;
      if (errno == ENOTDIR || errno == ELOOP) {
        VIMO_CHECK(unlink_plain(here, child.c_str()));
        continue;
      }
      return errno_error(errno);
    }
    stack.push_back({std::move(sub), std::move(child)});
  }
  return {};
}

}  // namespace vimo::platform
