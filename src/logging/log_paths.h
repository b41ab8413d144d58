// Where the agent's log files live on a Mac.
#pragma once

namespace vimo {

// The service's log; launchd also sends the daemon's standard output here.
inline constexpr const char* kServiceLogPath = "/var/log/vimo-agent.log";
// The daemon's standard error, as launchd writes it.
inline constexpr const char* kServiceErrorLogPath = "/var/log/vimo-agent.err";
// The log of the helpers that run in the user's session.
inline constexpr const char* kHelperLogPath = "/tmp/vimo-helper.log";

}  // namespace vimo
