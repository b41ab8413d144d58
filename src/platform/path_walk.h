// Resolving a path one component at a time through directories opened along the way, for a
// privileged process acting on paths in places other users can write. Every directory is opened
// with O_NOFOLLOW|O_DIRECTORY relative to the one before it, so nothing swapped in behind a check
// is followed; a symbolic link met on the way is followed only when root, the running user or the
// owner of the directory holding it owns the link (the rule Linux calls protected_symlinks,
// applied in every directory). The caller then creates, opens, renames or removes the last name
// relative to the directory the walk gives, never by path.
//
//   VIMO_TRY(WalkedName at, walk_to_name("/tmp/reports/q4.txt", {.create_dirs = true}));
//   UniqueFd fd(::openat(at.dir.get(), at.name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW, 0666));
#pragma once

#include <fcntl.h>

#include <string>
#include <string_view>

#include "src/base/error.h"
#include "src/base/unique_fd.h"

namespace vimo::platform {

// How the walk opens the directories it passes: for lookups only where the system allows it, so a
// directory the running user may search but not read (a drop box) can still be passed.
#ifdef O_PATH
inline constexpr int kWalkDirFlags = O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
#else
inline constexpr int kWalkDirFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
#endif

// Symbolic links followed in one walk before it fails with ELOOP.
inline constexpr int kMaxWalkLinks = 40;

struct WalkOptions {
  // Create missing directories (mode 0777 before the process's mask) on the way. Names inside a
  // followed link's target are never created: a link that points nowhere fails with EEXIST (the
  // link's own name exists), as `mkdir -p` does.
  bool create_dirs = false;
  // Follow the last component too when it is a link the rule allows.
  bool follow_last = true;
};

// Where a walk ended: a directory opened by the walk and a name in it that the walk did not open.
struct WalkedName {
  UniqueFd dir;
  // A plain name, never empty, "." or ".." except "." for the directory itself (the path named
  // the root, or its last component was ".." of a link's target). With `follow_last` it is no
  // link the rule allows; it may be missing.
  std::string name;
  // The directory's path as the walk found it (links resolved), for error texts.
  std::string dir_path;
  std::string path() const;
};

// Walks `path`: from "/" when it is absolute, else from `start` (AT_FDCWD: the working directory)
// whose path `start_path` names it in texts. "" and "." components are skipped, ".." goes back to
// the directory the walk came from (never above the root). Errors: the system's error value of the
// step that failed (ENOENT, ENOTDIR, EACCES, ...; ENAMETOOLONG for a path the system would refuse
// as too long; ELOOP past `kMaxWalkLinks` links), or "not following symbolic link {}: its owner is
// neither root nor the owner of its directory" naming the refused link.
Result<WalkedName> walk_to_name(std::string_view path, WalkOptions options = {}, int start = AT_FDCWD,
                                std::string_view start_path = ".");

// Opens the directory `path` names (with `kWalkDirFlags`), following allowed links, creating it
// and its missing ancestors when `create_dirs`. Errors as `walk_to_name`'s.
Result<UniqueFd> open_walked_dir(std::string_view path, WalkOptions options = {}, int start = AT_FDCWD,
                                 std::string_view start_path = ".");

// Opens the name a walk ended at with `flags` (O_NOFOLLOW and O_CLOEXEC added): a link put there
// since the walk fails with ELOOP instead of being followed.
Result<UniqueFd> open_walked(const WalkedName& at, int flags, mode_t mode = 0);

// Removes `name` in `dir` and everything below it, never following a link: each directory is
// opened with O_NOFOLLOW relative to its parent and emptied through its descriptor. A name that
// vanishes meanwhile is no error. Gives the first failure's error value.
Status remove_tree_at(int dir, const std::string& name);

}  // namespace vimo::platform
