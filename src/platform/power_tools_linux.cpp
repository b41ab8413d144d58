#include <cstdlib>
#include <cstring>

#include "src/platform/power_tools.h"

namespace vimo::platform {

Status may_run_power_tool(std::string_view program) {
  const char* marker = std::getenv("VIMO_SANDBOX");
  if (marker != nullptr && std::strcmp(marker, "1") == 0) return {};
  return error_fmt("refusing to run {} on a host that is not a Mac (only the simulated Mac runs power actions)",
                   program);
}

}  // namespace vimo::platform
