// The neighbour cache as `arp -an` prints it on a Mac and on this host.
#include "src/inventory/neighbor_cache.h"

#include <gtest/gtest.h>

namespace vimo::inventory {
namespace {

IpAddress ip(const char* text) { return boost::asio::ip::make_address(text); }

TEST(ArpTable, MacAndLinuxLines) {
  const NeighborMap map = parse_arp_table(
      "? (192.168.1.1) at aa:bb:cc:dd:ee:ff on en0 ifscope [ethernet]\n"
      "? (192.168.1.2) at AA-BB-CC-DD-EE-01 on en0 ifscope [ethernet]\n"
      "? (192.168.1.3) at 0:1b:63:84:45:e6 on en0 ifscope [ethernet]\n"
      "? (192.168.1.4) at (incomplete) on en0 ifscope [ethernet]\n"
      "? (224.0.0.251) at 1:0:5e:0:0:fb on en0 ifscope permanent [ethernet]\n"
      "? (10.77.0.2) at 02:00:5e:10:00:02 [ether] on veth0\r\n"
      "? (10.77.0.3) at <incomplete> on veth0\n"
      "? (10.77.0.9) at (02:00:5e:10:00:09), on veth0\n"
      "? (192.168.1.1) at aa:bb:cc:dd:ee:00 on en1 ifscope [ethernet]\n"
      "garbage line\n"
      "\n");
  const NeighborMap expected = {{ip("192.168.1.1"), "aa:bb:cc:dd:ee:00"},
                                {ip("192.168.1.2"), "aa:bb:cc:dd:ee:01"},
                                {ip("10.77.0.2"), "02:00:5e:10:00:02"},
                                {ip("10.77.0.9"), "02:00:5e:10:00:09"}};
  EXPECT_EQ(map, expected);
  EXPECT_TRUE(parse_arp_table("").empty());
}

}  // namespace
}  // namespace vimo::inventory
