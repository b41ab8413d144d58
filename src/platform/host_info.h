// What the enrollment request and the diagnostic snapshot tell about this machine.
#pragma once

#include <optional>
#include <string>

namespace vimo {

// The host name from gethostname, cut at its first NUL byte; none when the call fails. The bytes
// are as the system gives them (not checked for UTF-8).
std::optional<std::string> host_name_bytes();

// kern.osproductversion, cut at its first NUL byte; none when it cannot be read, is empty or is
// not valid UTF-8.
std::optional<std::string> os_product_version_text();

}  // namespace vimo
