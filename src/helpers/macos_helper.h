// The per-user desktop helper.
#pragma once

#include "src/base/error.h"
#include "src/base/runtime.h"

namespace vimo {

// The body of `macos-desktop-helper`.
Task<Status> serve_macos_helper(Runtime& runtime);

}  // namespace vimo
