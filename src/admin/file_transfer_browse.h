// The remote file browser's operations: the roots, listing a directory, creating one, deleting a
// file or a directory tree. Each checks its path with `validate_absolute_path` first and does
// its file-system work on the blocking pool; they keep no state, so the service (as root) and a
// remote helper (as the console user) call them alike.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/thread_pool.hpp>

#include "shared/records/remote_desktop.h"
#include "src/base/error.h"
#include "src/base/runtime.h"

namespace vimo::files {

// "/" first, then the home directory (HOME, else the account database's) as lossy UTF-8, unless
// it is "/" or unknown.
std::vector<std::string> file_browser_roots();

// The directory's entries (links not followed; a link to a directory is no directory),
// directories first, each group by lower-cased name, stably. Errors: "listing {}", "reading
// directory entry".
Task<Result<std::vector<RemoteFsEntry>>> list_remote_dir(boost::asio::thread_pool& pool, std::string path);
// Sorts entries as `list_remote_dir` gives them.
void sort_remote_entries(std::vector<RemoteFsEntry>& entries);

// Creates the directory and its missing ancestors; an existing directory is success. Error:
// "creating directory {}".
Task<Status> make_remote_dir(boost::asio::thread_pool& pool, std::string path);

// Removes a file or a link (never its target), or a directory tree when `recursive`. Errors:
// "refusing to delete root path: {}" and "stat {}" (the path quoted), "removing file {}",
// "removing directory tree {}", "{} is a directory; pass recursive=true to delete it",
// "unsupported file type at {}".
Task<Status> delete_remote_path(boost::asio::thread_pool& pool, std::string path, bool recursive);

}  // namespace vimo::files
