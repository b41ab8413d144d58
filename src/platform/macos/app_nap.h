// Keeps macOS from napping a helper process: the token holds the activity until it is released.
#pragma once

#include <memory>
#include <string_view>

#include "src/platform/frameworks/activity.h"

namespace vimo::platform {

using ActivityToken = std::unique_ptr<frameworks::Activity>;

// Begins the activity (user-initiated, idle display sleep disabled) and logs it.
ActivityToken begin_app_nap_activity(std::string_view reason);

}  // namespace vimo::platform
