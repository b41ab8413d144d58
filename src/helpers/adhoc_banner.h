// The support banner shown in the console user's session while an ad-hoc session runs.
#pragma once

#include <cstdint>
#include <filesystem>

#include "src/base/error.h"

namespace vimo {

// The body of `adhoc-banner`; must run on the main thread.
Status run_adhoc_banner(std::uint32_t agent_pid, const std::filesystem::path& config);

}  // namespace vimo
