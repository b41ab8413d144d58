#include "src/inventory/discovery_scope.h"

#include <arpa/inet.h>

#include <algorithm>
#include <charconv>
#include <optional>
#include <set>

#include "shared/messages/server_addresses.h"
#include "src/base/unicode_space.h"
#include "src/platform/network_interfaces.h"

namespace vimo::inventory {

namespace {

using U128 = unsigned __int128;

// An address as a number of its family's width.
struct Numeric {
  bool v6 = false;
  U128 value = 0;
  friend bool operator<(const Numeric& a, const Numeric& b) { return a.v6 != b.v6 ? !a.v6 : a.value < b.value; }
  friend bool operator==(const Numeric&, const Numeric&) = default;
};

Numeric numeric(const IpAddress& address) {
  if (address.is_v4()) return {false, address.to_v4().to_uint()};
  U128 v = 0;
  for (unsigned char b : address.to_v6().to_bytes()) v = (v << 8) | b;
  return {true, v};
}

// A local interface's address as `add_local_address` read it.
Numeric numeric(const vimo::IpAddress& address) {
  const bool v6 = address.family == vimo::IpAddress::Family::v6;
  U128 v = 0;
  for (std::size_t i = 0; i < (v6 ? 16u : 4u); ++i) v = (v << 8) | address.bytes[i];
  return {v6, v};
}

IpAddress address_of(const Numeric& n) {
  if (!n.v6) return boost::asio::ip::address_v4(static_cast<std::uint32_t>(n.value));
  boost::asio::ip::address_v6::bytes_type bytes{};
  U128 v = n.value;
  for (std::size_t i = bytes.size(); i-- > 0;) {
    bytes[i] = static_cast<unsigned char>(v & 0xFF);
    v >>= 8;
  }
  return boost::asio::ip::address_v6(bytes);
}

// Dotted quad or standard IPv6 text, nothing around it and no zone.
std::optional<IpAddress> parse_plain_address(std::string_view text) {
  const std::string s(text);
  in_addr v4{};
  if (::inet_pton(AF_INET, s.c_str(), &v4) == 1) return boost::asio::ip::address_v4(ntohl(v4.s_addr));
  in6_addr v6{};
  if (::inet_pton(AF_INET6, s.c_str(), &v6) == 1) {
    boost::asio::ip::address_v6::bytes_type bytes{};
    std::copy(std::begin(v6.s6_addr), std::end(v6.s6_addr), bytes.begin());
    return boost::asio::ip::address_v6(bytes);
  }
  return std::nullopt;
}

// 0 to 255, an optional "+" before the digits.
std::optional<unsigned> parse_prefix(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty() || text.front() == '+' || text.front() == '-') return std::nullopt;
  unsigned value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size() || value > 255) return std::nullopt;
  return value;
}

bool limits_within_ceilings(const NetworkDiscoveryLimits& l) {
  return l.max_addresses >= 1 && l.max_addresses <= kMaxAddressesCeiling && l.target_concurrency >= 1 &&
         l.target_concurrency <= kMaxConcurrency && l.connect_timeout_ms >= 50 && l.connect_timeout_ms <= 30'000 &&
         l.max_runtime_ms >= 1'000 && l.max_runtime_ms <= 1'800'000 && l.max_chunk_bytes >= 1'024 &&
         l.max_chunk_bytes <= 4'194'304;
}

struct NumericRange {
  Numeric first;
  Numeric last;
};

}  // namespace

bool is_private_or_local_range(const IpAddress& address) {
  if (address.is_v4()) {
    const auto b = address.to_v4().to_bytes();
    return b[0] == 10 || (b[0] == 172 && b[1] >= 16 && b[1] <= 31) || (b[0] == 192 && b[1] == 168);
  }
  const auto b = address.to_v6().to_bytes();
  return b[0] == 0xfc || b[0] == 0xfd || (b[0] == 0xfe && b[1] >= 0x80 && b[1] <= 0xbf);
}

Result<CidrRange> parse_cidr(std::string_view text) {
  text = trim_unicode_space(text);
  const auto slash = text.find('/');
  if (slash == std::string_view::npos) return error_from_message("CIDR must include a prefix");
  const auto address = parse_plain_address(text.substr(0, slash));
  if (!address) return error_from_message("CIDR address is invalid");
  const auto prefix = parse_prefix(text.substr(slash + 1));
  if (!prefix) return error_from_message("CIDR prefix is invalid");
  const unsigned width = address->is_v4() ? 32 : 128;
  if (*prefix > width) return error_from_message("CIDR prefix exceeds address size");
  const Numeric first = numeric(*address);
  const unsigned host_bits = width - *prefix;
  const U128 host_mask = host_bits == 128 ? ~U128{0} : (U128{1} << host_bits) - 1;
  if ((first.value & host_mask) != 0) return error_from_message("CIDR must use its network address");
  const Numeric last{first.v6, first.value | host_mask};
  const IpAddress last_address = address_of(last);
  if (!is_private_or_local_range(*address) || !is_private_or_local_range(last_address)) {
    return error_from_message("CIDR must stay inside a private or local range");
  }
  return CidrRange{*address, last_address};
}

Result<std::vector<IpAddress>> validate_discovery_request(const NetworkDiscoveryScope& scope,
                                                          const NetworkDiscoveryLimits& limits,
                                                          const std::function<std::vector<NicInfo>()>& interfaces) {
  if (!limits_within_ceilings(limits)) return error_from_message("discovery limits exceed agent hard ceilings");
  if (scope.cidrs.empty() || scope.cidrs.size() > kMaxCidrs || scope.excluded_cidrs.size() > kMaxExcludedCidrs ||
      scope.tcp_ports.size() > kMaxTcpPorts) {
    return error_from_message("discovery scope exceeds agent hard ceilings");
  }
  for (std::size_t i = 0; i < scope.tcp_ports.size(); ++i) {
    const auto port = scope.tcp_ports[i];
    if (port == 0 ||
        std::find(scope.tcp_ports.begin(), scope.tcp_ports.begin() + i, port) != scope.tcp_ports.begin() + i) {
      return error_from_message("TCP ports must be non-zero and unique");
    }
  }
  std::vector<NumericRange> ranges;
  for (const auto& text : scope.cidrs) {
    VIMO_TRY(const CidrRange range, parse_cidr(text));
    ranges.push_back({numeric(range.first), numeric(range.last)});
  }
  std::vector<NumericRange> excluded;
  for (const auto& text : scope.excluded_cidrs) {
    VIMO_TRY(const CidrRange range, parse_cidr(text));
    excluded.push_back({numeric(range.first), numeric(range.last)});
  }

  std::set<vimo::IpAddress> local;
  for (const auto& nic : interfaces()) {
    for (const auto& text : nic.ip_addresses) add_local_address(text, local);
  }
  std::set<Numeric> own;
  for (const auto& address : local) own.insert(numeric(address));

  // Each range is walked from its first address; an excluded block is passed over in one step, so
  // a scope that is almost wholly excluded costs no more than what is left of it.
  std::vector<Numeric> targets;
  for (const auto& range : ranges) {
    U128 at = range.first.value;
    for (;;) {
      // The end of the excluded block that holds `at`, the furthest one when several do.
      std::optional<U128> skip_to;
      for (const auto& ex : excluded) {
        if (ex.first.v6 != range.first.v6 || at < ex.first.value || at > ex.last.value) continue;
        if (!skip_to || ex.last.value > *skip_to) skip_to = ex.last.value;
      }
      if (skip_to) {
        if (*skip_to >= range.last.value) break;
        at = *skip_to + 1;
        continue;
      }
      const Numeric n{range.first.v6, at};
      if (!own.contains(n)) {
        targets.push_back(n);
        if (targets.size() > limits.max_addresses) return error_from_message("expanded scope exceeds max_addresses");
      }
      if (at == range.last.value) break;  // a range never runs past its family's last address
      ++at;
    }
  }
  std::sort(targets.begin(), targets.end());
  targets.erase(std::unique(targets.begin(), targets.end()), targets.end());
  if (targets.empty()) return error_from_message("discovery scope has no targets after exclusions");
  std::vector<IpAddress> out;
  out.reserve(targets.size());
  for (const auto& n : targets) out.push_back(address_of(n));
  return out;
}

Result<std::vector<IpAddress>> validate_discovery_request(const NetworkDiscoveryScope& scope,
                                                          const NetworkDiscoveryLimits& limits) {
  return validate_discovery_request(scope, limits, [] { return list_network_interfaces(); });
}

}  // namespace vimo::inventory
