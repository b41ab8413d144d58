// This host's stand-in for process activities: there is no App Nap to hold off.
#include "src/platform/frameworks/activity.h"

namespace vimo::frameworks {
namespace {

class NoActivity final : public Activity {};

}  // namespace

std::unique_ptr<Activity> begin_user_initiated_activity(std::string_view) { return std::make_unique<NoActivity>(); }

}  // namespace vimo::frameworks
