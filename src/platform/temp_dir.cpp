#include "src/platform/temp_dir.h"

#include <unistd.h>

#include <cstdlib>
#include <string>

namespace vimo::platform {

std::optional<std::filesystem::path> user_temp_dir() {
#ifdef _CS_DARWIN_USER_TEMP_DIR
  std::string buffer(1024, '\0');
  const std::size_t needed = ::confstr(_CS_DARWIN_USER_TEMP_DIR, buffer.data(), buffer.size());
  if (needed == 0 || needed > buffer.size()) return std::nullopt;
  buffer.resize(needed - 1);  // without the terminating NUL
  if (buffer.empty()) return std::nullopt;
  return std::filesystem::path(buffer);
#else
  return std::nullopt;
#endif
}

std::filesystem::path temporary_directory() {
  if (const char* tmp = std::getenv("TMPDIR"); tmp != nullptr && tmp[0] != '\0') return std::filesystem::path(tmp);
  if (auto user = user_temp_dir()) return *user;
  return std::filesystem::path("/tmp");
}

}  // namespace vimo::platform
