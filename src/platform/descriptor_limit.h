// The process's limit of open descriptors. launchd starts a daemon with a soft limit of 256, which
// a few network-discovery jobs and file commands together can reach; the agent raises its soft
// limit to what the system allows at start-up.
#pragma once

#include <cstdint>

namespace vimo::platform {

// Raises the soft limit to the hard one (or, where the hard one is unlimited or refused, to the
// largest of a few usual ceilings the system accepts); never lowers it. Returns the soft limit in
// force afterwards, 0 when it cannot be read.
std::uint64_t raise_open_file_limit();

// The soft limit in force, 0 when it cannot be read.
std::uint64_t open_file_limit();

}  // namespace vimo::platform
