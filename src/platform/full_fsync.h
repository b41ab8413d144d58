// Flushing a file or directory all the way to stable storage: on a Mac fsync(2) leaves data in the
// drive's cache and only F_FULLFSYNC reaches the medium, so a flush that must survive power loss
// goes through here.
#pragma once

#include <system_error>

namespace vimo::platform {

// Flushes the open file or directory `fd`, retrying an interrupted call.
std::error_code full_fsync(int fd);

}  // namespace vimo::platform
