#include "src/platform/network_interfaces.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>

#include <bit>
#include <memory>
#include <string>

#include <fmt/format.h>

#include "src/platform/hardware_address.h"

namespace vimo {

namespace {

int prefix_length(const unsigned char* mask, std::size_t bytes) {
  int n = 0;
  for (std::size_t i = 0; i < bytes; ++i) n += std::popcount(static_cast<unsigned>(mask[i]));
  return n;
}

std::optional<std::string> address_text(const ifaddrs& entry) {
  char text[INET6_ADDRSTRLEN] = {};
  if (entry.ifa_addr->sa_family == AF_INET) {
    const auto* in = reinterpret_cast<const sockaddr_in*>(entry.ifa_addr);
    if (::inet_ntop(AF_INET, &in->sin_addr, text, sizeof text) == nullptr) return std::nullopt;
    if (entry.ifa_netmask == nullptr) return std::string(text);
    const auto* mask = reinterpret_cast<const sockaddr_in*>(entry.ifa_netmask);
    return fmt::format("{}/{}", text, prefix_length(reinterpret_cast<const unsigned char*>(&mask->sin_addr), 4));
  }
  if (entry.ifa_addr->sa_family == AF_INET6) {
    const auto* in = reinterpret_cast<const sockaddr_in6*>(entry.ifa_addr);
    if (::inet_ntop(AF_INET6, &in->sin6_addr, text, sizeof text) == nullptr) return std::nullopt;
    if (entry.ifa_netmask == nullptr) return std::string(text);
    const auto* mask = reinterpret_cast<const sockaddr_in6*>(entry.ifa_netmask);
    return fmt::format("{}/{}", text, prefix_length(mask->sin6_addr.s6_addr, 16));
  }
  return std::nullopt;
}

}  // namespace

std::vector<NicInfo> list_network_interfaces() {
  ifaddrs* head = nullptr;
  if (::getifaddrs(&head) != 0) return {};
  std::unique_ptr<ifaddrs, decltype(&::freeifaddrs)> owned(head, &::freeifaddrs);

  std::vector<NicInfo> out;
  auto nic_named = [&](const char* name) -> NicInfo& {
    for (auto& nic : out) {
      if (nic.name == name) return nic;
    }
    NicInfo nic;
    nic.name = name;
    nic.is_up = true;
    out.push_back(std::move(nic));
    return out.back();
  };
  for (const ifaddrs* entry = head; entry != nullptr; entry = entry->ifa_next) {
    if (entry->ifa_name == nullptr) continue;
    NicInfo& nic = nic_named(entry->ifa_name);
    if (entry->ifa_addr == nullptr) continue;
    if (auto mac = hardware_address(*entry)) {
      if (!nic.mac_address) nic.mac_address = std::move(mac);
    } else if (auto text = address_text(*entry)) {
      nic.ip_addresses.push_back(std::move(*text));
    }
  }
  return out;
}

}  // namespace vimo
