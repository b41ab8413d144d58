#include "src/net/wake_on_lan.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>

#include <fmt/format.h>

#include "shared/base/hex.h"
#include "shared/messages/server_addresses.h"
#include "src/base/unique_fd.h"

namespace vimo::wol {

namespace {

sockaddr_in ipv4_endpoint(std::uint32_t address, std::uint16_t port) {
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(port);
  sa.sin_addr.s_addr = htonl(address);
  return sa;
}

// Sends the packet from one source; the number of datagrams that went out.
int send_from(std::uint32_t source, const MagicPacket& packet) {
  UniqueFd fd(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (!fd) return 0;
  const sockaddr_in local = ipv4_endpoint(source, 0);
  if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&local), sizeof local) != 0) return 0;
  const int on = 1;
  if (::setsockopt(fd.get(), SOL_SOCKET, SO_BROADCAST, &on, sizeof on) != 0) return 0;
  int sent = 0;
  for (const Datagram& d : datagrams_from(source)) {
    const sockaddr_in to = ipv4_endpoint(d.destination, d.port);
    const ssize_t n = ::sendto(fd.get(), packet.data(), packet.size(), MSG_NOSIGNAL,
                               reinterpret_cast<const sockaddr*>(&to), sizeof to);
    if (n == static_cast<ssize_t>(packet.size())) ++sent;
  }
  return sent;
}

}  // namespace

Result<MagicPacket> magic_packet(std::string_view mac) {
  std::array<std::uint8_t, 6> bytes{};
  std::size_t digits = 0;
  for (char c : mac) {
    const int v = hex_value(c);
    if (v < 0) continue;
    if (digits < 12) bytes[digits / 2] = static_cast<std::uint8_t>((bytes[digits / 2] << 4) | v);
    ++digits;
  }
  if (digits != 12) return error_fmt("invalid MAC address: {}", mac);
  MagicPacket packet;
  std::fill_n(packet.begin(), 6, std::uint8_t{0xFF});
  for (std::size_t k = 0; k < 16; ++k) std::copy(bytes.begin(), bytes.end(), packet.begin() + 6 + 6 * k);
  return packet;
}

std::vector<std::uint32_t> broadcast_sources(const std::vector<NicInfo>& interfaces) {
  std::vector<std::uint32_t> out;
  for (const auto& nic : interfaces) {
    for (const auto& text : nic.ip_addresses) {
      const std::optional<Ipv4Address> usable = usable_ipv4_text(text);
      if (!usable) continue;
      const auto& o = usable->octets;
      out.push_back((std::uint32_t{o[0]} << 24) | (std::uint32_t{o[1]} << 16) | (std::uint32_t{o[2]} << 8) | o[3]);
    }
  }
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

std::array<Datagram, 4> datagrams_from(std::uint32_t source) {
  const std::uint32_t directed = directed_broadcast(source);
  return {Datagram{kLimitedBroadcast, kPorts[0]}, Datagram{kLimitedBroadcast, kPorts[1]}, Datagram{directed, kPorts[0]},
          Datagram{directed, kPorts[1]}};
}

Status send_magic_packet(std::string_view target_device_id, std::string_view mac,
                         const std::vector<NicInfo>& interfaces) {
  VIMO_TRY(const MagicPacket packet, magic_packet(mac));
  int sent = 0;
  for (std::uint32_t source : broadcast_sources(interfaces)) sent += send_from(source, packet);
  if (sent == 0) return error_fmt("no usable IPv4 interface to broadcast magic packet for {}", target_device_id);
  return {};
}

std::string ipv4_text(std::uint32_t address) {
  return fmt::format("{}.{}.{}.{}", address >> 24, (address >> 16) & 0xFF, (address >> 8) & 0xFF, address & 0xFF);
}

}  // namespace vimo::wol
