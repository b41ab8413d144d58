#include "src/platform/network_interfaces.h"

#include <algorithm>
#include <regex>

#include <gtest/gtest.h>

namespace vimo {
namespace {

TEST(NetworkInterfaces, LoopbackHasItsAddressAndNoHardwareAddress) {
  const auto nics = list_network_interfaces();
  const auto loopback = std::find_if(nics.begin(), nics.end(), [](const NicInfo& nic) {
    return std::find(nic.ip_addresses.begin(), nic.ip_addresses.end(), "127.0.0.1/8") != nic.ip_addresses.end();
  });
  ASSERT_NE(loopback, nics.end());
  EXPECT_FALSE(loopback->mac_address.has_value());  // its link-layer address is all zeros
  const std::regex mac("[0-9a-f]{2}(:[0-9a-f]{2}){5}");
  for (const auto& nic : nics) {
    EXPECT_TRUE(nic.is_up) << nic.name;
    EXPECT_EQ(std::count_if(nics.begin(), nics.end(), [&](const NicInfo& n) { return n.name == nic.name; }), 1)
        << nic.name;
    if (nic.mac_address) {
      EXPECT_TRUE(std::regex_match(*nic.mac_address, mac)) << nic.name << " " << *nic.mac_address;
    }
  }
}

}  // namespace
}  // namespace vimo
