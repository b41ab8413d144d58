// The machine's network interfaces with their addresses, as the inventory reports them and as
// Wake-on-LAN chooses its source addresses from them.
#pragma once

#include <vector>

#include "shared/records/telemetry.h"

namespace vimo {

// One `NicInfo` per interface: its name, its hardware address when it has one, its addresses as
// "address/prefix" texts (IPv4 and IPv6), and `is_up` true for every interface. This host's
// implementation reads the kernel's interface list of the calling thread's network namespace.
std::vector<NicInfo> list_network_interfaces();

}  // namespace vimo
