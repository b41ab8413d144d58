#include "src/platform/host_info.h"

#include <limits.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "src/base/utf8_lossy.h"
#include "src/platform/frameworks/sysctl.h"

namespace vimo {

std::optional<std::string> host_name_bytes() {
  long max = ::sysconf(_SC_HOST_NAME_MAX);
  std::size_t size = std::max<std::size_t>(256, max > 0 ? static_cast<std::size_t>(max) + 1 : 0);
  std::vector<char> buf(size, '\0');
  if (::gethostname(buf.data(), buf.size()) != 0) return std::nullopt;
  return std::string(buf.data(), ::strnlen(buf.data(), buf.size()));
}

std::optional<std::string> os_product_version_text() {
  auto value = frameworks::sysctl_string("kern.osproductversion");
  if (!value.ok() || value->empty() || !is_valid_utf8(*value)) return std::nullopt;
  return std::move(*value);
}

}  // namespace vimo
