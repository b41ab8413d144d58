// Files of our own in a directory other users can write (/tmp, /var/run/vimo-adhoc, a user's
// folders). Anyone there can put something at a name before us: a symbolic link or a hard link to a
// file of root's, a FIFO, a directory. So a file of ours is created there only anew
// (O_CREAT|O_EXCL|O_NOFOLLOW, after whatever else held the name has been removed), and it is read,
// written, truncated or renamed only through a descriptor whose fstat shows a regular file with one
// link and the expected owner. Every call works relative to the directory's own descriptor, so the
// directory's path is resolved once, when it is opened.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <filesystem>
#include <string>
#include <string_view>

#include "src/base/error.h"
#include "src/base/unique_fd.h"

namespace vimo {

// Whether the file `fd` is open on is a regular file with one link owned by `owner`; the error
// names `shown` and what it is instead.
Status check_own_file(int fd, uid_t owner, const std::filesystem::path& shown);
Status check_own_file(const struct stat& st, uid_t owner, const std::filesystem::path& shown);

// How a replacement file's mode is set.
enum class ModeRule {
  BeforeUmask,  // `mode` as open(2) takes it, less the umask
  Exact,        // `mode` exactly, set with fchmod before the rename
};

class SharedDir {
 public:
  // Opens the directory; a link on the way to it is followed (its path is ours to choose, and
  // /tmp itself is a link on a Mac).
  static Result<SharedDir> open(const std::filesystem::path& dir);

  const std::filesystem::path& path() const { return path_; }
  // Whether anyone but this process's user may add or remove names in it: another owner, or write
  // permission for its group or for others.
  bool shared() const;

  // The file at `name`, opened with `flags` (an access mode and O_APPEND at most: O_CREAT and
  // O_TRUNC are ignored; O_NOFOLLOW and O_CLOEXEC are added, and O_NONBLOCK while it is opened, so
  // a FIFO there is never waited on), when it is a regular file with one link owned by `owner`.
  // A missing file fails with ENOENT.
  Result<UniqueFd> open_own(std::string_view name, int flags, uid_t owner) const;

  // A file created anew at `name` (O_CREAT|O_EXCL|O_NOFOLLOW, `mode` before the umask); fails
  // when anything holds the name.
  Result<UniqueFd> create_new(std::string_view name, int flags, mode_t mode) const;

  // This process's own file at `name`: the one there when it is a regular file with one link of
  // this process's user, else a new one, made after whatever held the name has been removed.
  Result<UniqueFd> claim(std::string_view name, int flags, mode_t mode) const;

  // Removes whatever is at `name`: a directory with everything in it, links themselves and never
  // what they name. A tree beyond the bounds of depth and count (or a mount point) is moved aside
  // under a hidden name instead, so the name is free either way. A missing name is no error.
  Status remove(std::string_view name) const;

  // Writes `bytes` into a new file beside `name` (its name with the extension replaced by
  // "tmp." and a random UUID) and renames it over `name`, replacing whatever file or link was
  // there. The temporary file is gone on failure.
  Status replace(std::string_view name, std::string_view bytes, mode_t mode, ModeRule rule) const;

 private:
  SharedDir(std::filesystem::path path, UniqueFd fd, const struct stat& st);
  std::filesystem::path shown(std::string_view name) const { return path_ / std::string(name); }
  Status remove_at(int dir_fd, const std::string& name, const std::filesystem::path& shown, int depth,
                   std::size_t& budget) const;

  std::filesystem::path path_;
  UniqueFd fd_;
  struct stat st_ {};
};

}  // namespace vimo
