// The interface list: the reader's names with what `ifconfig` prints for each.
#include "src/platform/network_interfaces.h"

#include <algorithm>
#include <regex>

#include <gtest/gtest.h>

namespace vimo {
namespace {

// What a Mac's ifconfig prints for its Ethernet port and its loopback.
constexpr const char* kMacEn0 =
    "en0: flags=8863<UP,BROADCAST,SMART,RUNNING,SIMPLEX,MULTICAST> mtu 1500\n"
    "\toptions=6463<RXCSUM,TXCSUM,TSO4,TSO6,CHANNEL_IO,PARTIAL_CSUM,ZEROINVERT_CSUM>\n"
    "\tether AA-BB-CC-DD-EE-FF\n"
    "\tinet6 fe80::14c9:e3a2:8b1f:1d2%en0 prefixlen 64 secured scopeid 0xe\n"
    "\tinet 192.168.1.20 netmask 0xffffff00 broadcast 192.168.1.255\n"
    "\tinet 192.168.1.20 netmask 0xffffff00 broadcast 192.168.1.255\n"
    "\tnd6 options=201<PERFORMNUD,DAD>\n"
    "\tmedia: autoselect\n"
    "\tstatus: active\n";
constexpr const char* kMacLo0 =
    "lo0: flags=8049<UP,LOOPBACK,RUNNING,MULTICAST> mtu 16384\r\n"
    "\toptions=1203<RXCSUM,TXCSUM,TXSTATUS,SW_TIMESTAMP>\r\n"
    "\tinet 127.0.0.1 netmask 0xff000000\r\n"
    "\tinet6 ::1 prefixlen 128\r\n"
    "\tinet6 fe80::1%lo0 prefixlen 64 scopeid 0x1\r\n";

TEST(IfconfigMac, FirstEtherLineInTwoDigitGroups) {
  const std::pair<std::string, std::optional<std::string>> cases[] = {
      {kMacEn0, "aa:bb:cc:dd:ee:ff"},
      {kMacLo0, std::nullopt},
      {"\tether 00:00:00:00:00:00\n", std::nullopt},
      {"\tether 0:1b:63:84:45:e6\n", std::nullopt},
      {"\tether 00:1b:63:84:45:e6 txqueuelen 1000  (Ethernet)\n\tether 11:22:33:44:55:66\n", "00:1b:63:84:45:e6"},
      {"\tether 00:1b:63:84:45\n", std::nullopt},
      {"\tether 00:1b:63:84:45:gg\n", std::nullopt},
      {"\tether \n", std::nullopt},
      {"\tetherx 00:1b:63:84:45:e6\n", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& [output, mac] : cases) EXPECT_EQ(parse_ifconfig_mac(output), mac) << output;
}

TEST(IfconfigInet, EveryAddressOnceInByteOrder) {
  EXPECT_EQ(parse_ifconfig_inet(kMacEn0), (std::vector<std::string>{"192.168.1.20", "fe80::14c9:e3a2:8b1f:1d2%en0"}));
  EXPECT_EQ(parse_ifconfig_inet(kMacLo0), (std::vector<std::string>{"127.0.0.1", "::1", "fe80::1%lo0"}));
  // Debian's ifconfig writes its lines the same way.
  EXPECT_EQ(parse_ifconfig_inet("        inet 10.77.0.1  netmask 255.255.255.0  broadcast 0.0.0.0\n"
                                "        inet6 fd77::1  prefixlen 64  scopeid 0x0<global>\n"
                                "        inet6 fe80::1%%  prefixlen 64\n"
                                "        inet6 %  prefixlen 64\n"),
            (std::vector<std::string>{"10.77.0.1", "fd77::1", "fe80::1"}));
  EXPECT_TRUE(parse_ifconfig_inet("").empty());
}

TEST(NetworkInterfaces, LoopbackHasItsAddressAndNoHardwareAddress) {
  const auto nics = list_network_interfaces();
  const auto loopback = std::find_if(nics.begin(), nics.end(), [](const NicInfo& nic) { return nic.name == "lo"; });
  ASSERT_NE(loopback, nics.end());
  EXPECT_NE(std::find(loopback->ip_addresses.begin(), loopback->ip_addresses.end(), "127.0.0.1"),
            loopback->ip_addresses.end());
  EXPECT_FALSE(loopback->mac_address.has_value());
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

TEST(NetworkInterfaces, AnUnknownInterfaceGivesNothing) {
  EXPECT_EQ(read_ifconfig_mac("vimo-no-such-if"), std::nullopt);
  EXPECT_TRUE(read_ifconfig_inet("vimo-no-such-if").empty());
}

}  // namespace
}  // namespace vimo
