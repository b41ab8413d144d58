// The path of the running executable as the operating system reports it.
#pragma once

#include <filesystem>

#include "src/base/error.h"

namespace vimo {

// The path the running program was started from (on this host, the target of /proc/self/exe).
// Once the file has been renamed the host reports the new name, so callers that rename their own
// executable take this path before they do.
Result<std::filesystem::path> current_executable();

}  // namespace vimo
