// Files root takes its settings or its trust from: a file that another local user could write (or
// put in place) would let that user steer what root does.
#pragma once

#include <sys/stat.h>

#include <filesystem>
#include <optional>
#include <string_view>

#include "src/base/error.h"
#include "src/base/unique_fd.h"

namespace vimo {

// Why an opened file may not be trusted, or none: not a regular file; not owned by root when
// `as_root`; writable by group or others. The reasons read "not a regular file", "not owned by
// root" and "writable by group or others".
std::optional<std::string_view> untrusted_file_reason(const struct stat& st, bool as_root);

// Why a directory on the way to a file root trusts may not be trusted, or none: it must be owned
// by root and not writable by group or others, unless it is owned by root and sticky (as /tmp is),
// where nobody else can replace root's own entries. Reasons as above ("not owned by root",
// "writable by group or others").
std::optional<std::string_view> untrusted_directory_reason(const struct stat& st);

// Opens `path` for reading (without waiting, close-on-exec) when root alone can have written it:
// the path is resolved to its real location, every directory from "/" down is opened without
// following links and must pass `untrusted_directory_reason`, and the file, opened in the last
// one without following a link, must be owned by root and not writable by group or others (what
// kind of file it must be is the caller's to check). Errors: the I/O error of a failed step, or
// "{file or directory} is {reason}".
Result<UniqueFd> open_root_trusted_file(const std::filesystem::path& path);

}  // namespace vimo
