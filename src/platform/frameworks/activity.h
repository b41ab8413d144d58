// Process activities (NSProcessInfo beginActivityWithOptions:reason:): while one is held, macOS
// neither naps the process (App Nap) nor lets the display sleep for idleness. On a Mac a thin
// wrapper over NSProcessInfo; this host has no App Nap, and its stand-in holds nothing.
#pragma once

#include <memory>
#include <string_view>

namespace vimo::frameworks {

// Held for as long as the activity should last; released, it ends.
class Activity {
 public:
  virtual ~Activity() = default;
};

// A user-initiated activity with idle display sleep disabled.
std::unique_ptr<Activity> begin_user_initiated_activity(std::string_view reason);

}  // namespace vimo::frameworks
