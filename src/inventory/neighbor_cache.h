// The kernel's neighbour cache as `arp -an` prints it (macOS and Linux line forms alike): which
// MAC address each IP address answered from.
#pragma once

#include <chrono>
#include <map>
#include <string>
#include <string_view>

#include "src/inventory/discovery_scope.h"

namespace vimo::inventory {

using NeighborMap = std::map<IpAddress, std::string>;

// Each line's first word that is an IP address (parentheses around it dropped) and its first word
// that is a MAC of six two-digit hexadecimal groups (parentheses and commas dropped, "-" read as
// ":"), lower-case; a later line for the same address wins. Lines without both give nothing.
NeighborMap parse_arp_table(std::string_view text);

// `arp -an` run and parsed; empty when it cannot run or takes longer than `limit`. Its exit status
// and error output are not looked at.
NeighborMap read_neighbor_cache(std::chrono::milliseconds limit);

}  // namespace vimo::inventory
