#include "src/platform/power.h"

namespace vimo::platform {

Status perform_power_action(PowerAction action) {
  switch (action) {
    case PowerAction::Sas:
      return error_from_message("Ctrl+Alt+Del has no macOS equivalent");
    case PowerAction::RestartService:
      return error_from_message("service self-restart is not yet implemented on macOS");
    default:
      return error_from_message("power actions are not available in this build yet");
  }
}

}  // namespace vimo::platform
