#include <system_error>

#include "src/platform/current_exe.h"

namespace vimo {

Result<std::filesystem::path> current_executable() {
  std::error_code ec;
  auto path = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return AgentError::from_io(ec);
  return path;
}

}  // namespace vimo
