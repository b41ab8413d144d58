// Power and session actions on the console session.
#pragma once

#include "shared/records/actions.h"
#include "src/base/error.h"

namespace vimo::platform {

Status perform_power_action(PowerAction action);

}  // namespace vimo::platform
