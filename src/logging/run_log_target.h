// The log target of the service's run loop. The commands the loop handles log under it too, so a
// session's events and its commands' events read as one stream.
#pragma once

#include <string_view>

namespace vimo {

inline constexpr std::string_view kRunLogTarget = "vimo_agent::run";

}  // namespace vimo
