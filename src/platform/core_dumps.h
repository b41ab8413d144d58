// Keeping the process's memory out of core files: a process that holds the device token turns
// core dumps off for itself before it reads it.
#pragma once

#include "src/base/error.h"

namespace vimo::platform {

// Sets the core file size limit to zero (soft and hard, so no child of ours can raise it again)
// and marks the process as not dumpable where the system has such a mark. A fatal signal still
// ends the process as before; only the core file is gone.
Status disable_core_dumps();

}  // namespace vimo::platform
