// Wake-on-LAN: the magic packet for a MAC address, broadcast over UDP from every usable IPv4
// address of the machine to the limited broadcast address and to the source's directed broadcast
// address, on ports 9 and 7.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "shared/records/telemetry.h"
#include "src/base/error.h"

namespace vimo::wol {

inline constexpr std::size_t kMagicPacketSize = 102;
inline constexpr std::array<std::uint16_t, 2> kPorts{9, 7};
inline constexpr std::uint32_t kLimitedBroadcast = 0xFFFFFFFFu;

using MagicPacket = std::array<std::uint8_t, kMagicPacketSize>;

// Six 0xFF bytes, then the six bytes of `mac` sixteen times. The MAC is the ASCII hexadecimal
// digits of the text in order, whatever separates them; anything but exactly twelve digits fails
// with "invalid MAC address: {mac}".
Result<MagicPacket> magic_packet(std::string_view mac);

// The IPv4 addresses (host byte order) of every interface, up or not, that can send the packet:
// the address part of each text before "/", dotted decimal, not 0.0.0.0, not in 127.0.0.0/8 or
// 169.254.0.0/16; ascending, each once.
std::vector<std::uint32_t> broadcast_sources(const std::vector<NicInfo>& interfaces);

// `source` with its last octet set to 255 (the prefix length is not used).
constexpr std::uint32_t directed_broadcast(std::uint32_t source) { return source | 0xFFu; }

struct Datagram {
  std::uint32_t destination = 0;
  std::uint16_t port = 0;
  friend bool operator==(const Datagram&, const Datagram&) = default;
};
// What one source sends, in order: limited broadcast on 9 and 7, then directed broadcast on 9 and 7.
std::array<Datagram, 4> datagrams_from(std::uint32_t source);

// Builds the packet and sends it from each source address (a UDP socket bound to it on any port,
// broadcast permitted), skipping sources and sends that fail. Succeeds when at least one datagram
// went out; otherwise fails with "no usable IPv4 interface to broadcast magic packet for
// {target_device_id}". Synchronous: one socket at a time.
Status send_magic_packet(std::string_view target_device_id, std::string_view mac,
                         const std::vector<NicInfo>& interfaces);

// Dotted-decimal text of a host-order address.
std::string ipv4_text(std::uint32_t address);

}  // namespace vimo::wol
