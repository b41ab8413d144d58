#include "src/admin/file_transfer_listing.h"

#include <fcntl.h>

#include <cerrno>
#include <string_view>
#include <system_error>

#include "src/base/error_context.h"
#include "src/platform/path_walk.h"

namespace vimo::files {

Result<DirHandle> listing_of(UniqueFd fd) {
  DirHandle dir(::fdopendir(fd.get()));
  if (!dir) return AgentError::from_errno(errno);
  (void)fd.release();
  return dir;
}

Result<DirHandle> open_listing(const std::string& path) {
  VIMO_TRY(platform::WalkedName at, platform::walk_to_name(path));
  VIMO_TRY(UniqueFd fd, platform::open_walked(at, O_RDONLY | O_DIRECTORY));
  return listing_of(std::move(fd));
}

Result<const dirent*> next_entry(DIR* dir) {
  while (true) {
    errno = 0;
    const dirent* d = ::readdir(dir);
    if (d == nullptr) {
      if (errno != 0) return io_error_with_context({errno, std::generic_category()}, "reading directory entry");
      return nullptr;
    }
    const std::string_view name(d->d_name);
    if (name != "." && name != "..") return d;
  }
}

}  // namespace vimo::files
