// The panic hook and the fatal-signal handlers.
#pragma once

namespace vimo {

void install_crash_handlers();

}  // namespace vimo
