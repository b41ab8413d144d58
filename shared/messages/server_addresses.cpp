#include "shared/messages/server_addresses.h"

#include <arpa/inet.h>

#include <cstring>

namespace vimo {

namespace {

std::string before_slash(std::string text) {
  auto slash = text.find('/');
  if (slash != std::string::npos) text.resize(slash);
  return text;
}

// inet_pton reads strict dotted decimal (four parts, no leading zeros) and the IPv6 text forms;
// the text is cut at an embedded NUL by the C interface, so such a text is refused first.
bool parse_v4(const std::string& s, std::array<std::uint8_t, 4>& out) {
  if (s.find('\0') != std::string::npos) return false;
  return inet_pton(AF_INET, s.c_str(), out.data()) == 1;
}
bool parse_v6(const std::string& s, std::array<std::uint8_t, 16>& out) {
  if (s.find('\0') != std::string::npos) return false;
  return inet_pton(AF_INET6, s.c_str(), out.data()) == 1;
}

}  // namespace

std::string Ipv4Address::to_string() const {
  char buf[INET_ADDRSTRLEN];
  inet_ntop(AF_INET, octets.data(), buf, sizeof buf);
  return buf;
}

std::string IpAddress::to_string() const {
  char buf[INET6_ADDRSTRLEN];
  inet_ntop(family == Family::v4 ? AF_INET : AF_INET6, bytes.data(), buf, sizeof buf);
  return buf;
}

std::optional<Ipv4Address> usable_ipv4_text(std::string text) {
  std::string part = before_slash(std::move(text));
  if (part.size() >= 16) return std::nullopt;
  Ipv4Address a;
  if (!parse_v4(part, a.octets)) return std::nullopt;
  const auto& o = a.octets;
  if (o == std::array<std::uint8_t, 4>{0, 0, 0, 0}) return std::nullopt;
  if (o[0] == 127) return std::nullopt;
  if (o[0] == 169 && o[1] == 254) return std::nullopt;
  return a;
}

void add_local_address(std::string text, std::set<IpAddress>& addresses) {
  std::string part = before_slash(std::move(text));
  IpAddress a;
  std::array<std::uint8_t, 4> v4{};
  if (parse_v4(part, v4)) {
    a.family = IpAddress::Family::v4;
    std::memcpy(a.bytes.data(), v4.data(), 4);
  } else if (parse_v6(part, a.bytes)) {
    a.family = IpAddress::Family::v6;
  } else {
    return;
  }
  addresses.insert(a);
}

}  // namespace vimo
