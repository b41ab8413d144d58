// Reading a directory's entries for browsing and folder downloads: the listing opened through a
// checked walk or from a descriptor, and its entries one at a time.
#pragma once

#include <dirent.h>

#include <memory>
#include <string>

#include "src/base/error.h"
#include "src/base/unique_fd.h"

namespace vimo::files {

struct DirCloser {
  void operator()(DIR* d) const { ::closedir(d); }
};
using DirHandle = std::unique_ptr<DIR, DirCloser>;

// The listing of an open directory, which takes over the descriptor.
Result<DirHandle> listing_of(UniqueFd fd);
// The listing of the directory at `path`, opened through a checked walk.
Result<DirHandle> open_listing(const std::string& path);

// The next entry other than "." and "..", null at the end. A failed read is "reading directory
// entry" with the system's error.
Result<const dirent*> next_entry(DIR* dir);

}  // namespace vimo::files
