// One remote-desktop session run in the user's session.
#pragma once

#include <string>

#include "src/base/error.h"
#include "src/base/runtime.h"

namespace vimo {

// The body of `remote-helper`.
Task<Status> run_remote_helper(Runtime& runtime, std::string connect, std::string device_id, std::string token);

}  // namespace vimo
