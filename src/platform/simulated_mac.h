// Whether this process may change the machine the way the installer, the uninstaller and enrollment
// do (the launch daemon, /Applications, /Library, the System keychain).
#pragma once

#include <string_view>

#include "src/base/error.h"

namespace vimo::platform {

// On a Mac this always succeeds. This Linux build is a Mac only inside the simulated Mac
// (VIMO_SANDBOX=1), whose macOS paths and tools are its own; elsewhere those paths and tools are
// the host's, and it fails with "refusing to run `vimo-agent {subcommand}` on a host that is not a
// Mac ...".
Status may_change_this_mac(std::string_view subcommand);

}  // namespace vimo::platform
