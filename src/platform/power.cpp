#include "src/platform/power.h"

#include <cstdlib>
#include <cstring>

#include "src/platform/process.h"

namespace vimo::platform {
namespace {

constexpr const char* kCgSession = "/System/Library/CoreServices/Menu Extras/User.menu/Contents/Resources/CGSession";
constexpr const char* kLogOutScript = "tell application \"System Events\" to log out";

#if !defined(__APPLE__)
// Off a Mac, "shutdown" and "pmset" are this host's own tools: power actions run only inside the
// simulated Mac, whose tools are stand-ins.
bool power_tools_are_simulated() {
  const char* marker = std::getenv("VIMO_SANDBOX");
  return marker != nullptr && std::strcmp(marker, "1") == 0;
}
#endif

Status run_power_tool(const char* program, std::vector<std::string> args) {
#if !defined(__APPLE__)
  if (!power_tools_are_simulated()) {
    return error_fmt("refusing to run {} on a host that is not a Mac (only the simulated Mac runs power actions)",
                     program);
  }
#endif
  return process::run_checked_command(program, args);
}

}  // namespace

Status perform_power_action(PowerAction action) {
  switch (action) {
    case PowerAction::Lock:
      return run_power_tool(kCgSession, {"-suspend"});
    case PowerAction::Logoff:
      return run_power_tool("osascript", {"-e", kLogOutScript});
    case PowerAction::Reboot:
      return run_power_tool("shutdown", {"-r", "now"});
    case PowerAction::Shutdown:
      return run_power_tool("shutdown", {"-h", "now"});
    case PowerAction::Sleep:
      return run_power_tool("pmset", {"sleepnow"});
    case PowerAction::Sas:
      return error_from_message("Ctrl+Alt+Del has no macOS equivalent");
    case PowerAction::RestartService:
      return error_from_message("service self-restart is not yet implemented on macOS");
  }
  return error_from_message("unknown power action");
}

}  // namespace vimo::platform
