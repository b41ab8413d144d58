// The machine's network interfaces as the inventory reports them and as Wake-on-LAN and the
// discovery's own-address check read them: the reader's interface names, each with the MAC and
// the addresses `ifconfig` prints for it.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "shared/records/telemetry.h"

namespace vimo {

// How long one `ifconfig` may run before it counts as failed.
inline constexpr std::chrono::milliseconds kIfconfigLimit{60'000};

// The MAC of the first "ether " line of an `ifconfig` output: six two-digit hexadecimal groups
// joined by ":" or "-", given lower-case and joined by ":"; none for any other form and for
// 00:00:00:00:00:00.
std::optional<std::string> parse_ifconfig_mac(std::string_view output);

// The first word of every "inet " line and of every "inet6 " line (a trailing "%" removed, a zone
// such as %en0 kept), sorted in byte order, each once.
std::vector<std::string> parse_ifconfig_inet(std::string_view output);

// `ifconfig NAME` run and parsed; none or an empty list when it cannot run, fails or takes longer
// than `limit`.
std::optional<std::string> read_ifconfig_mac(const std::string& name, std::chrono::milliseconds limit = kIfconfigLimit);
std::vector<std::string> read_ifconfig_inet(const std::string& name, std::chrono::milliseconds limit = kIfconfigLimit);

// One `NicInfo` per interface the system-information reader names, in its order: the MAC and the
// addresses from `ifconfig` (asked once for each), `is_up` true. None left out, none sorted.
std::vector<NicInfo> list_network_interfaces();

}  // namespace vimo
