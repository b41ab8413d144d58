// This build's version and build id, as the agent reports them everywhere.
#pragma once

namespace vimo {

inline constexpr const char* kAgentVersion = "0.1.0";
inline constexpr const char* kBuildId = "0.836";

}  // namespace vimo
