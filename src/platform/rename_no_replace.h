// Renaming within one directory without replacing what is already at the new name, so that a file
// written beside its destination is never moved over one that appeared meanwhile.
#pragma once

#include <system_error>

namespace vimo::platform {

// Renames `from` to `to`, both relative to the directory `dirfd`; fails with EEXIST when `to` exists.
// Where the file system cannot rename that way, a hard link to `to` followed by the removal of
// `from` gives the same result.
std::error_code rename_no_replace_at(int dirfd, const char* from, const char* to);

}  // namespace vimo::platform
