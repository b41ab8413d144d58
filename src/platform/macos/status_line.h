// The one-line summary a helper reports of its own state on the Mac.
#pragma once

#include <filesystem>
#include <string>

#include "src/platform/console_user.h"
#include "src/platform/macos_version.h"

namespace vimo::platform {

struct StatusLineTools {
  std::filesystem::path sw_vers = kSwVersPath;
  ConsoleUserTools console;
};

// "macos: uid={}, console_user={}, capture={}, accessibility={}": the process's uid; the console
// user, or "<none>" when there is none or it is root; "screencapturekit" on macOS 12.3 or later,
// else "unavailable(macos<12.3)"; "granted" or "NOT granted". Blocks while `sw_vers` and `stat` run.
std::string helper_status_line(const StatusLineTools& tools = {});

}  // namespace vimo::platform
