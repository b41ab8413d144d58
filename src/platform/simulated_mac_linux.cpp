#include <cstdlib>
#include <cstring>

#include "src/platform/simulated_mac.h"

namespace vimo::platform {

Status may_change_this_mac(std::string_view subcommand) {
  const char* marker = std::getenv("VIMO_SANDBOX");
  if (marker != nullptr && std::strcmp(marker, "1") == 0) return {};
  return error_fmt(
      "refusing to run `vimo-agent {}` on a host that is not a Mac: this build changes only the simulated "
      "Mac (run it inside tests/sandbox/run)",
      subcommand);
}

}  // namespace vimo::platform
