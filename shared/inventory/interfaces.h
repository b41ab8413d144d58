// Which of the machine's network interfaces is its primary one, and the classifiers behind that
// choice. Pure functions over names and texts; safe from any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "shared/records/telemetry.h"

namespace vimo::inventory {

// A MAC address of a virtual machine or container bridge (0a:00:27…, 02:42…, 00:50:56:c0…),
// compared case-insensitively with "-" read as ":".
bool is_virtual_mac(std::string_view mac);

// An interface name of a loopback, tunnel, bridge, container or hypervisor interface (lo0,
// tun0, br-…, docker0, veth…, vmnet8, …). utun3, en0, bridge0 and awdl0 are not.
bool is_virtual_interface(std::string_view name);

// An interface whose name says it is wireless (wl…, …wifi…, …wlan…); en0 is not, by name.
bool is_wireless_interface(std::string_view name);

// An IPv4 entry of `NicInfo::ip_addresses` ("a.b.c.d" or "a.b.c.d/len") that is not loopback,
// 0.0.0.0 or link-local.
bool is_usable_ipv4(std::string_view address);

// The interface the machine is best known by: not virtual, with a MAC that is not virtual;
// preferring one with a usable IPv4 address, then a wired one, then one that is up, then the
// smallest name (the earlier entry on a tie). Null when none qualifies.
const NicInfo* primary_nic(const std::vector<NicInfo>& nics);

// The primary interface's MAC; failing that, the first MAC in the list, whatever it is.
std::optional<std::string> primary_mac(const std::vector<NicInfo>& nics);

}  // namespace vimo::inventory
