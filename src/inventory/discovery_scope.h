// The checks a discovery request passes before anything touches the network: its limits and the
// size of its scope against the agent's hard ceilings, and the expansion of its CIDR ranges into
// the sorted list of addresses to probe. Only private and local ranges may be named; the
// endpoint's own addresses and the excluded ranges are never probed.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/ip/address.hpp>

#include "shared/records/network_discovery.h"
#include "shared/records/telemetry.h"
#include "src/base/error.h"

namespace vimo::inventory {

using IpAddress = boost::asio::ip::address;

// One CIDR block: its network address and its last address, of one family.
struct CidrRange {
  IpAddress first;
  IpAddress last;
  friend bool operator==(const CidrRange&, const CidrRange&) = default;
};

// Hard ceilings, inclusive.
inline constexpr std::uint32_t kMaxAddressesCeiling = 65'536;
inline constexpr std::uint16_t kMaxConcurrency = 128;
inline constexpr std::size_t kMaxCidrs = 256;
inline constexpr std::size_t kMaxExcludedCidrs = 256;
inline constexpr std::size_t kMaxTcpPorts = 32;

// 10/8, 172.16/12, 192.168/16, fc00::/7 and fe80::/10.
bool is_private_or_local_range(const IpAddress& address);

// "192.168.1.0/24" (outer white space allowed): the block, or the text that says what is wrong.
Result<CidrRange> parse_cidr(std::string_view text);

// The addresses to probe, IPv4 before IPv6, each family in ascending order, each once, never empty;
// or the first failing check's text. `interfaces` gives the endpoint's own addresses.
Result<std::vector<IpAddress>> validate_discovery_request(const NetworkDiscoveryScope& scope,
                                                          const NetworkDiscoveryLimits& limits,
                                                          const std::function<std::vector<NicInfo>()>& interfaces);

// The same with the machine's own interfaces.
Result<std::vector<IpAddress>> validate_discovery_request(const NetworkDiscoveryScope& scope,
                                                          const NetworkDiscoveryLimits& limits);

}  // namespace vimo::inventory
