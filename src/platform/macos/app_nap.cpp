#include "src/platform/macos/app_nap.h"

#include "src/logging/logging.h"

namespace vimo::platform {
namespace {
constexpr std::string_view kLogTarget = "vimo_agent::platform::macos";
}  // namespace

ActivityToken begin_app_nap_activity(std::string_view reason) {
  ActivityToken token = frameworks::begin_user_initiated_activity(reason);
  VIMO_INFO(kLogTarget, "App-Nap suppression activity started", log::dbg("reason", reason));
  return token;
}

}  // namespace vimo::platform
