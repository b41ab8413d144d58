// Whether the power and session tools (shutdown, pmset, osascript, CGSession) may run on this host.
#pragma once

#include <string_view>

#include "src/base/error.h"

namespace vimo::platform {

// On a Mac the tools are the system's own, and this always succeeds. Off a Mac "shutdown" and
// "pmset" are the host's own tools, so they run only inside the simulated Mac (VIMO_SANDBOX=1),
// whose tools are stand-ins; elsewhere it fails with "refusing to run {program} on a host that is
// not a Mac (only the simulated Mac runs power actions)".
Status may_run_power_tool(std::string_view program);

}  // namespace vimo::platform
