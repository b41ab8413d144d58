#include "shared/messages/server_addresses.h"

#include <string>

#include <gtest/gtest.h>

namespace vimo {
namespace {

TEST(UsableIpv4Text, TakesRoutableIpv4Addresses) {
  struct Case {
    const char* text;
    const char* want;  // nullptr: nothing
  };
  const Case cases[] = {
      {"192.168.1.20/24", "192.168.1.20"},
      {"192.168.1.20", "192.168.1.20"},
      {"10.0.0.5/8/extra", "10.0.0.5"},
      {"255.255.255.255", "255.255.255.255"},
      {"169.253.1.1/16", "169.253.1.1"},
      {"127.0.0.1/8", nullptr},
      {"127.255.0.9", nullptr},
      {"169.254.3.4/16", nullptr},
      {"0.0.0.0", nullptr},
      {"fe80::1/64", nullptr},
      {"::ffff:10.0.0.1", nullptr},
      {"192.168.001.020", nullptr},  // 15 characters, but leading zeros are no dotted decimal
      {"192.168.1", nullptr},
      {"192.168.1.256", nullptr},
      {" 192.168.1.2", nullptr},
      {"", nullptr},
      {"/24", nullptr},
  };
  for (const auto& c : cases) {
    auto got = usable_ipv4_text(c.text);
    if (c.want == nullptr) {
      EXPECT_FALSE(got.has_value()) << c.text;
    } else {
      ASSERT_TRUE(got.has_value()) << c.text;
      EXPECT_EQ(got->to_string(), c.want) << c.text;
    }
  }
  // Sixteen characters or more before the slash give nothing, whatever they hold.
  EXPECT_FALSE(usable_ipv4_text("0192.168.100.200/24").has_value());
  EXPECT_FALSE(usable_ipv4_text(std::string("10.0.0.1\0x", 10)).has_value());
}

TEST(AddLocalAddress, AddsTheAddressBeforeTheSlash) {
  std::set<IpAddress> set;
  add_local_address("10.0.0.5/8", set);
  add_local_address("fe80::1/64", set);
  add_local_address("fe80::1", set);  // already there
  add_local_address("no address/24", set);
  add_local_address("/64", set);
  add_local_address("", set);
  add_local_address("fe80::1%en0/64", set);
  add_local_address("127.0.0.1", set);
  ASSERT_EQ(set.size(), 3u);
  std::vector<std::string> texts;
  for (const auto& a : set) texts.push_back(a.to_string());
  EXPECT_EQ(texts, (std::vector<std::string>{"10.0.0.5", "127.0.0.1", "fe80::1"}));
  EXPECT_EQ(set.begin()->family, IpAddress::Family::v4);
  EXPECT_EQ(set.rbegin()->family, IpAddress::Family::v6);
}

}  // namespace
}  // namespace vimo
