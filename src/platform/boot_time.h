// When the machine last booted, as the uptime report counts from it.
#pragma once

#include <chrono>
#include <optional>

namespace vimo::platform {

// kern.boottime as a point in time (to the microsecond the system gives); none when it cannot be
// read. This host's stand-in gives whole seconds (see frameworks/sysctl.h).
std::optional<std::chrono::system_clock::time_point> boot_time();

}  // namespace vimo::platform
