// Shared helpers of operating-system and application patching.
#pragma once

#include <string>

namespace vimo::patching {

// The source of a pending patch that names none: a new string "native".
std::string default_source();

}  // namespace vimo::patching
