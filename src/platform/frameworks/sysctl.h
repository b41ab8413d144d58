// The kernel settings the agent reads by name, as sysctlbyname(3) gives them on macOS:
// kern.osproductversion (the macOS product version, a string), hw.physicalcpu (the number of
// physical cores, a 32-bit integer) and kern.boottime (the boot time, a struct timeval).
//
// On a Mac these are thin calls of sysctlbyname. This host's stand-in answers each name from the
// host itself, unless the stand-in state directory (/var/lib/vimo-standin; tests choose another
// through sysctl_standin.h) holds a file of that name under `sysctl/`, whose content (a string
// value without its NUL; an integer in decimal; for kern.boottime the seconds since the epoch in
// decimal) is the answer instead. Without such a file kern.osproductversion is the simulated Mac's
// version, as its sw_vers tool gives it (ProductVersion of the state files `sw_vers`, then
// `simulated-mac`; standin_directory.h), and the host's only where neither exists. The host's boot
// time is the realtime clock's whole seconds less the boot clock's. An unknown name fails with ENOENT.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "src/base/error.h"

namespace vimo::frameworks {

// The raw value: a string with its terminating NUL, an integer in its native bytes, a timeval as
// its bytes. Errors carry the errno sysctlbyname would set.
Result<std::vector<unsigned char>> sysctl_by_name(std::string_view name);

// A string setting, cut at its first NUL byte (the bytes are not checked for UTF-8).
Result<std::string> sysctl_string(std::string_view name);
// An integer setting of 32 or 64 bits.
Result<std::int64_t> sysctl_integer(std::string_view name);

struct BootTime {
  std::int64_t seconds = 0;
  std::int64_t microseconds = 0;
};
// kern.boottime.
Result<BootTime> sysctl_boot_time();

}  // namespace vimo::frameworks
