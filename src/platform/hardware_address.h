// The hardware address in an entry of the interface list getifaddrs(3) gives.
#pragma once

#include <optional>
#include <string>

struct ifaddrs;

namespace vimo {

// For a link-layer entry (AF_PACKET on this host, AF_LINK with a sockaddr_dl on a Mac), its
// six-byte address as "aa:bb:cc:dd:ee:ff". None for an entry of another family, or whose address
// is not six bytes long or is all zeros. The entry's ifa_addr is not null.
std::optional<std::string> hardware_address(const ifaddrs& entry);

}  // namespace vimo
