#include <ifaddrs.h>
#include <linux/if_packet.h>
#include <sys/socket.h>

#include <fmt/format.h>

#include "src/platform/hardware_address.h"

namespace vimo {

std::optional<std::string> hardware_address(const ifaddrs& entry) {
  if (entry.ifa_addr->sa_family != AF_PACKET) return std::nullopt;
  const auto* ll = reinterpret_cast<const sockaddr_ll*>(entry.ifa_addr);
  if (ll->sll_halen != 6) return std::nullopt;
  bool all_zero = true;
  for (int i = 0; i < 6; ++i) all_zero = all_zero && ll->sll_addr[i] == 0;
  if (all_zero) return std::nullopt;
  return fmt::format("{:02x}:{:02x}:{:02x}:{:02x}:{:02x}:{:02x}", ll->sll_addr[0], ll->sll_addr[1], ll->sll_addr[2],
                     ll->sll_addr[3], ll->sll_addr[4], ll->sll_addr[5]);
}

}  // namespace vimo
