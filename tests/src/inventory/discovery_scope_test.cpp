// The discovery request's checks: the hard ceilings, the CIDR texts and the expansion of a scope.
#include "src/inventory/discovery_scope.h"

#include <gtest/gtest.h>

namespace vimo::inventory {
namespace {

NetworkDiscoveryLimits limits(std::uint32_t max_addresses = 4096) {
  return NetworkDiscoveryLimits{max_addresses, 16, 500, 60'000, 65'536};
}

NetworkDiscoveryScope scope(std::vector<std::string> cidrs, std::vector<std::string> excluded = {},
                            std::vector<std::uint16_t> ports = {}) {
  return NetworkDiscoveryScope{std::move(cidrs), std::move(excluded), std::move(ports), false};
}

std::vector<NicInfo> own_addresses() {
  return {{"lo0", std::nullopt, {"127.0.0.1", "::1", "fe80::1%lo0"}, true},
          {"en0", "aa:bb:cc:dd:ee:ff", {"192.168.7.10", "fd77::10/64"}, true}};
}

Result<std::vector<IpAddress>> validate(const NetworkDiscoveryScope& s, const NetworkDiscoveryLimits& l) {
  return validate_discovery_request(s, l, own_addresses);
}

std::string failure(const NetworkDiscoveryScope& s, const NetworkDiscoveryLimits& l) {
  auto r = validate(s, l);
  return r.ok() ? "(accepted)" : r.error().chain_text();
}

std::vector<std::string> texts(const std::vector<IpAddress>& addresses) {
  std::vector<std::string> out;
  for (const auto& a : addresses) out.push_back(a.to_string());
  return out;
}

TEST(DiscoveryLimits, CeilingsAreInclusive) {
  const std::string text = "discovery limits exceed agent hard ceilings";
  auto with = [](auto edit) {
    NetworkDiscoveryLimits l = limits();
    edit(l);
    return l;
  };
  const NetworkDiscoveryLimits outside[] = {
      with([](auto& l) { l.max_addresses = 0; }),       with([](auto& l) { l.max_addresses = 65'537; }),
      with([](auto& l) { l.target_concurrency = 0; }),  with([](auto& l) { l.target_concurrency = 129; }),
      with([](auto& l) { l.connect_timeout_ms = 49; }), with([](auto& l) { l.connect_timeout_ms = 30'001; }),
      with([](auto& l) { l.max_runtime_ms = 999; }),    with([](auto& l) { l.max_runtime_ms = 1'800'001; }),
      with([](auto& l) { l.max_chunk_bytes = 1'023; }), with([](auto& l) { l.max_chunk_bytes = 4'194'305; }),
  };
  for (const auto& l : outside) EXPECT_EQ(failure(scope({"10.0.0.0/30"}), l), text);
  const NetworkDiscoveryLimits bounds[] = {
      NetworkDiscoveryLimits{1, 1, 50, 1'000, 1'024},
      NetworkDiscoveryLimits{65'536, 128, 30'000, 1'800'000, 4'194'304},
  };
  for (const auto& l : bounds) EXPECT_TRUE(validate(scope({"10.0.0.0/32"}), l).ok());
}

TEST(DiscoveryScope, SizesAndPorts) {
  const std::string sizes = "discovery scope exceeds agent hard ceilings";
  EXPECT_EQ(failure(scope({}), limits()), sizes);
  EXPECT_EQ(failure(scope(std::vector<std::string>(257, "10.0.0.0/32")), limits()), sizes);
  EXPECT_EQ(failure(scope({"10.0.0.0/32"}, std::vector<std::string>(257, "10.0.1.0/32")), limits()), sizes);
  std::vector<std::uint16_t> many(33);
  for (std::size_t i = 0; i < many.size(); ++i) many[i] = static_cast<std::uint16_t>(i + 1);
  EXPECT_EQ(failure(scope({"10.0.0.0/32"}, {}, many), limits()), sizes);
  many.pop_back();
  EXPECT_TRUE(validate(scope({"10.0.0.0/32"}, {}, many), limits()).ok());
  EXPECT_TRUE(validate(scope(std::vector<std::string>(256, "10.0.0.0/32")), limits()).ok());

  const std::string ports = "TCP ports must be non-zero and unique";
  EXPECT_EQ(failure(scope({"10.0.0.0/32"}, {}, {22, 80, 22}), limits()), ports);
  EXPECT_EQ(failure(scope({"10.0.0.0/32"}, {}, {0}), limits()), ports);
}

TEST(Cidr, Texts) {
  const std::pair<const char*, const char*> cases[] = {
      {"  192.168.1.0/24\t", nullptr},
      {"192.168.1.0/+24", nullptr},
      {"10.0.0.5/32", nullptr},
      {"fd00::/120", nullptr},
      {"fe80::/10", nullptr},
      {"192.168.1.0", "CIDR must include a prefix"},
      {"192.168.1/24", "CIDR address is invalid"},
      {"fe80::1%en0/64", "CIDR address is invalid"},
      {" 10.0.0.0 /8", "CIDR address is invalid"},
      {"192.168.1.0/-24", "CIDR prefix is invalid"},
      {"192.168.1.0/", "CIDR prefix is invalid"},
      {"192.168.1.0/2a", "CIDR prefix is invalid"},
      {"192.168.1.0/256", "CIDR prefix is invalid"},
      {"192.168.1.0/33", "CIDR prefix exceeds address size"},
      {"fd00::/129", "CIDR prefix exceeds address size"},
      {"192.168.1.1/24", "CIDR must use its network address"},
      {"172.16.0.0/11", "CIDR must use its network address"},
      {"8.8.8.0/24", "CIDR must stay inside a private or local range"},
      {"127.0.0.0/8", "CIDR must stay inside a private or local range"},
      {"169.254.0.0/16", "CIDR must stay inside a private or local range"},
      {"10.0.0.0/7", "CIDR must stay inside a private or local range"},
      {"192.168.0.0/15", "CIDR must stay inside a private or local range"},
      {"fc00::/6", "CIDR must stay inside a private or local range"},
      {"2001:db8::/32", "CIDR must stay inside a private or local range"},
  };
  for (const auto& [text, error] : cases) {
    auto parsed = parse_cidr(text);
    if (error == nullptr) {
      EXPECT_TRUE(parsed.ok()) << text << ": " << (parsed.ok() ? "" : parsed.error().chain_text());
    } else {
      ASSERT_FALSE(parsed.ok()) << text;
      EXPECT_EQ(parsed.error().chain_text(), error) << text;
    }
  }
  auto one = parse_cidr("10.0.0.5/32");
  ASSERT_TRUE(one.ok());
  EXPECT_EQ(one->first, one->last);
}

TEST(Cidr, PrivateOrLocal) {
  const std::pair<const char*, bool> cases[] = {
      {"10.1.2.3", true},     {"172.16.0.1", true},  {"172.31.255.255", true}, {"172.32.0.0", false},
      {"172.15.0.1", false},  {"192.168.0.1", true}, {"192.169.0.1", false},   {"127.0.0.1", false},
      {"169.254.1.1", false}, {"fc00::1", true},     {"fdff::1", true},        {"fe80::1", true},
      {"febf::1", true},      {"fec0::1", false},    {"::1", false},           {"2001:db8::1", false}};
  for (const auto& [text, expected] : cases) {
    EXPECT_EQ(is_private_or_local_range(boost::asio::ip::make_address(text)), expected) << text;
  }
}

TEST(Expansion, WholeBlocksNetworkAndBroadcastIncluded) {
  auto full = validate(scope({"192.168.1.0/24"}), limits(256));
  ASSERT_TRUE(full.ok());
  ASSERT_EQ(full->size(), 256u);
  EXPECT_EQ(full->front().to_string(), "192.168.1.0");
  EXPECT_EQ(full->back().to_string(), "192.168.1.255");
  EXPECT_EQ(failure(scope({"192.168.1.0/24"}), limits(255)), "expanded scope exceeds max_addresses");

  // The limit counts before duplicates go.
  EXPECT_EQ(failure(scope({"192.168.1.0/25", "192.168.1.0/24"}), limits(300)), "expanded scope exceeds max_addresses");
  auto overlap = validate(scope({"192.168.1.0/25", "192.168.1.0/24"}), limits(384));
  ASSERT_TRUE(overlap.ok());
  EXPECT_EQ(overlap->size(), 256u);

  auto six = validate(scope({"fd00::/120"}), limits(256));
  ASSERT_TRUE(six.ok());
  EXPECT_EQ(six->size(), 256u);
  EXPECT_EQ(six->back().to_string(), "fd00::ff");

  auto ordered = validate(scope({"fd01::/127", "192.168.2.0/31", "10.0.0.0/31"}), limits());
  ASSERT_TRUE(ordered.ok());
  EXPECT_EQ(texts(*ordered),
            (std::vector<std::string>{"10.0.0.0", "10.0.0.1", "192.168.2.0", "192.168.2.1", "fd01::", "fd01::1"}));

  // A big block stops as soon as the limit is passed.
  EXPECT_EQ(failure(scope({"10.0.0.0/8"}), limits(65'536)), "expanded scope exceeds max_addresses");
}

TEST(Expansion, OwnAndExcludedAddressesAreNeverTargets) {
  auto own = validate(scope({"192.168.7.8/30", "fd77::10/127"}), limits());
  ASSERT_TRUE(own.ok());
  EXPECT_EQ(texts(*own), (std::vector<std::string>{"192.168.7.8", "192.168.7.9", "192.168.7.11", "fd77::11"}));

  auto excluded = validate(scope({"192.168.1.0/29"}, {"192.168.1.2/31", "fd00::/8"}), limits());
  ASSERT_TRUE(excluded.ok());
  EXPECT_EQ(texts(*excluded), (std::vector<std::string>{"192.168.1.0", "192.168.1.1", "192.168.1.4", "192.168.1.5",
                                                        "192.168.1.6", "192.168.1.7"}));

  EXPECT_EQ(failure(scope({"192.168.1.0/30"}, {"192.168.1.0/30"}), limits()),
            "discovery scope has no targets after exclusions");
  EXPECT_EQ(failure(scope({"192.168.7.10/32"}), limits()), "discovery scope has no targets after exclusions");
  // A block excluded by a larger one is passed over at once, however large it is.
  EXPECT_EQ(failure(scope({"fd00::/8"}, {"fd00::/8"}), limits()), "discovery scope has no targets after exclusions");
  EXPECT_EQ(failure(scope({"fd00::/8"}, {"fd00::/9", "fd80::/9"}), limits()),
            "discovery scope has no targets after exclusions");
  // Only what is left counts against the limit.
  auto tail =
      validate(scope({"10.0.0.0/8"},
                     {"10.0.0.0/9", "10.128.0.0/10", "10.192.0.0/11", "10.224.0.0/12", "10.240.0.0/13", "10.248.0.0/14",
                      "10.252.0.0/15", "10.254.0.0/16", "10.255.0.0/17", "10.255.128.0/18", "10.255.192.0/19",
                      "10.255.224.0/20", "10.255.240.0/21", "10.255.248.0/22", "10.255.252.0/23", "10.255.254.0/24"}),
               limits(256));
  ASSERT_TRUE(tail.ok());
  EXPECT_EQ(tail->front().to_string(), "10.255.255.0");
  EXPECT_EQ(tail->size(), 256u);
}

TEST(Expansion, AnIpv6ExclusionNeverRemovesIpv4) {
  auto kept = validate(scope({"10.0.0.0/30"}, {"fd00::/8"}), limits());
  ASSERT_TRUE(kept.ok());
  EXPECT_EQ(kept->size(), 4u);
}

}  // namespace
}  // namespace vimo::inventory
