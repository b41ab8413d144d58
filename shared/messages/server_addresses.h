// Local interface addresses as the Wake-on-LAN sender and the discovery scope check take them from
// interface address texts such as "192.168.1.20/24" or "fe80::1/64".
#pragma once

#include <array>
#include <compare>
#include <cstdint>
#include <optional>
#include <set>
#include <string>

namespace vimo {

struct Ipv4Address {
  std::array<std::uint8_t, 4> octets{};
  std::string to_string() const;
  friend auto operator<=>(const Ipv4Address&, const Ipv4Address&) = default;
};

struct IpAddress {
  enum class Family : std::uint8_t { v4, v6 };
  Family family = Family::v4;
  std::array<std::uint8_t, 16> bytes{};  // an IPv4 address in the first four
  std::string to_string() const;
  friend auto operator<=>(const IpAddress&, const IpAddress&) = default;
};

// The IPv4 address named before the first "/" of an interface address text, when it may serve as
// a local source address: dotted decimal, shorter than 16 characters, not 0.0.0.0, not in
// 127.0.0.0/8 nor in 169.254.0.0/16. Nothing otherwise (no error).
std::optional<Ipv4Address> usable_ipv4_text(std::string text);

// Adds the IPv4 or IPv6 address named before the first "/" of an interface address text to the
// set; a text that names no address leaves the set unchanged.
void add_local_address(std::string text, std::set<IpAddress>& addresses);

}  // namespace vimo
