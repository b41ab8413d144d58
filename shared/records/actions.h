// Power actions the operator can ask of the machine.
#pragma once

#include <cstdint>

namespace vimo {

enum class PowerAction : std::uint8_t { Lock, Logoff, Reboot, Shutdown, Sleep, Sas, RestartService };

}  // namespace vimo
