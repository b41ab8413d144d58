#include "shared/inventory/interfaces.h"

#include <array>
#include <charconv>
#include <tuple>

namespace vimo::inventory {

namespace {

std::string lower_ascii(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

bool starts_with(std::string_view text, std::string_view prefix) { return text.substr(0, prefix.size()) == prefix; }

bool contains(std::string_view text, std::string_view part) { return text.find(part) != std::string_view::npos; }

// Patterns of at most three characters match at the start of the name, longer ones anywhere.
constexpr std::array<std::string_view, 20> kVirtualPatterns = {
    "docker", "br-",  "virbr",     "veth",       "vnet",    "tun",     "tap",      "zt",    "tailscale", "wg",
    "vmnet",  "kube", "vethernet", "virtualbox", "vboxnet", "hyper-v", "loopback", "npcap", "bluetooth", "lo"};

// A dotted quad of exactly four decimal octets.
std::optional<std::array<unsigned, 4>> parse_dotted_quad(std::string_view text) {
  std::array<unsigned, 4> octets{};
  std::size_t pos = 0;
  for (std::size_t i = 0; i < 4; ++i) {
    if (i > 0) {
      if (pos >= text.size() || text[pos] != '.') return std::nullopt;
      ++pos;
    }
    std::size_t end = pos;
    while (end < text.size() && text[end] >= '0' && text[end] <= '9') ++end;
    if (end == pos || end - pos > 3) return std::nullopt;
    unsigned value = 0;
    std::from_chars(text.data() + pos, text.data() + end, value);
    if (value > 255) return std::nullopt;
    octets[i] = value;
    pos = end;
  }
  if (pos != text.size()) return std::nullopt;
  return octets;
}

}  // namespace

bool is_virtual_mac(std::string_view mac) {
  std::string m = lower_ascii(mac);
  for (char& c : m) {
    if (c == '-') c = ':';
  }
  if (m.size() >= 8 && starts_with(m, "0a:00:27")) return true;
  if (m.size() < 5) return false;
  if (starts_with(m, "02:42")) return true;
  if (m.size() < 11) return false;
  return starts_with(m, "00:50:56:c0");
}

bool is_virtual_interface(std::string_view name) {
  const std::string n = lower_ascii(name);
  if (n == "cni0" || n == "lo" || (n.size() >= 7 && starts_with(n, "flannel"))) return true;
  for (std::string_view pattern : kVirtualPatterns) {
    if (pattern.size() <= 3 ? starts_with(n, pattern) : contains(n, pattern)) return true;
  }
  return contains(n, "virtual") || contains(n, "vmware");
}

bool is_wireless_interface(std::string_view name) {
  const std::string n = lower_ascii(name);
  if (n.size() >= 2 && starts_with(n, "wl")) return true;
  return contains(n, "wi-fi") || contains(n, "wifi") || contains(n, "wireless") || contains(n, "wlan");
}

bool is_usable_ipv4(std::string_view address) {
  const std::string_view host = address.substr(0, address.find('/'));
  if (host.size() > 15) return false;
  const auto octets = parse_dotted_quad(host);
  if (!octets) return false;
  const auto& o = *octets;
  if (o[0] == 127) return false;
  if (o[0] == 0 && o[1] == 0 && o[2] == 0 && o[3] == 0) return false;
  return !(o[0] == 169 && o[1] == 254);
}

const NicInfo* primary_nic(const std::vector<NicInfo>& nics) {
  auto key = [](const NicInfo& nic) {
    bool usable = false;
    for (const auto& a : nic.ip_addresses) usable = usable || is_usable_ipv4(a);
    return std::make_tuple(!usable, is_wireless_interface(nic.name), !nic.is_up, std::string_view(nic.name));
  };
  const NicInfo* best = nullptr;
  for (const auto& nic : nics) {
    if (is_virtual_interface(nic.name) || !nic.mac_address || is_virtual_mac(*nic.mac_address)) continue;
    if (best == nullptr || key(nic) < key(*best)) best = &nic;
  }
  return best;
}

std::optional<std::string> primary_mac(const std::vector<NicInfo>& nics) {
  if (const NicInfo* nic = primary_nic(nics)) return nic->mac_address;
  for (const auto& nic : nics) {
    if (nic.mac_address) return nic.mac_address;
  }
  return std::nullopt;
}

}  // namespace vimo::inventory
