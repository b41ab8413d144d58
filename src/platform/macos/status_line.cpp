#include "src/platform/macos/status_line.h"

#include <unistd.h>

#include <fmt/format.h>

#include "src/platform/frameworks/tcc.h"

namespace vimo::platform {

std::string helper_status_line(const StatusLineTools& tools) {
  auto user = console_user(tools.console);
  const std::string shown = user && *user != "root" ? *user : "<none>";
  const bool capture = supports_screen_capture(macos_product_version(tools.sw_vers));
  return fmt::format("macos: uid={}, console_user={}, capture={}, accessibility={}", ::getuid(), shown,
                     capture ? "screencapturekit" : "unavailable(macos<12.3)",
                     frameworks::ax_is_process_trusted() ? "granted" : "NOT granted");
}

}  // namespace vimo::platform
