#include "src/platform/macos/power.h"

#include <string>
#include <vector>

#include "src/platform/power_tools.h"
#include "src/platform/process.h"

namespace vimo::platform {
namespace {

constexpr const char* kCgSession = "/System/Library/CoreServices/Menu Extras/User.menu/Contents/Resources/CGSession";
constexpr const char* kLogOutScript = "tell application \"System Events\" to log out";

Status run_power_tool(const char* program, std::vector<std::string> args) {
  VIMO_CHECK(may_run_power_tool(program));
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
