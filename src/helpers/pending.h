// Shared by the placeholder entry points of modules not built yet.
#pragma once

#include "src/base/error.h"

namespace vimo {

inline AgentError pending(const char* what) { return error_fmt("{} is not available in this build yet", what); }

}  // namespace vimo
