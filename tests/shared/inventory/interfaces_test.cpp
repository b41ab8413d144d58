// The primary interface and MAC, and the name and address classifiers behind them.
#include "shared/inventory/interfaces.h"

#include <gtest/gtest.h>

namespace vimo::inventory {
namespace {

TEST(InterfaceClassifiers, VirtualMacs) {
  const std::pair<const char*, bool> cases[] = {{"0A-00-27-00-00-01", true},
                                                {"0a:00:27", true},
                                                {"02:42", true},
                                                {"02:4", false},
                                                {"02:42:ac:11:00:02", true},
                                                {"00:50:56:C0:00:08", true},
                                                {"00:50:56:C1:00:08", false},
                                                {"00:50:56:c", false},
                                                {"aa:bb:cc:dd:ee:ff", false},
                                                {"", false}};
  for (const auto& [mac, virtual_mac] : cases) EXPECT_EQ(is_virtual_mac(mac), virtual_mac) << mac;
}

TEST(InterfaceClassifiers, VirtualNames) {
  const std::pair<const char*, bool> cases[] = {{"lo0", true},
                                                {"LO", true},
                                                {"lo", true},
                                                {"tun0", true},
                                                {"br-1a2b", true},
                                                {"docker0", true},
                                                {"veth12", true},
                                                {"vmnet8", true},
                                                {"bridge-virtualbox", true},
                                                {"flannel.1", true},
                                                {"flanne", false},
                                                {"cni0", true},
                                                {"cni1", false},
                                                {"mytun", false},
                                                {"myveth", true},
                                                {"utun3", false},
                                                {"en0", false},
                                                {"bridge0", false},
                                                {"awdl0", false},
                                                {"wg0", true},
                                                {"zt1", true},
                                                {"VMware Adapter", true},
                                                {"Hyper-V", true},
                                                {"", false}};
  for (const auto& [name, virtual_name] : cases) EXPECT_EQ(is_virtual_interface(name), virtual_name) << name;
}

TEST(InterfaceClassifiers, WirelessNames) {
  const std::pair<const char*, bool> cases[] = {{"w", false},      {"wl", true},          {"WLAN0", true},
                                                {"Wi-Fi", true},   {"my wireless", true}, {"en0", false},
                                                {"usbwifi", true}, {"awdl0", false}};
  for (const auto& [name, wireless] : cases) EXPECT_EQ(is_wireless_interface(name), wireless) << name;
}

TEST(InterfaceClassifiers, UsableIpv4) {
  const std::pair<const char*, bool> cases[] = {
      {"192.168.1.20/24", true}, {"10.0.0.1", true},       {"169.254.10.2", false}, {"fe80::1%en0", false},
      {"127.0.0.1", false},      {"0.0.0.0", false},       {"1.2.3", false},        {"1.2.3.256", false},
      {"0001.2.3.4", false},     {"192.168.001.020", true}};
  for (const auto& [address, usable] : cases) EXPECT_EQ(is_usable_ipv4(address), usable) << address;
}

NicInfo nic(std::string name, std::optional<std::string> mac, std::vector<std::string> addresses, bool up = true) {
  return NicInfo{std::move(name), std::move(mac), std::move(addresses), up};
}

TEST(PrimaryNic, PreferenceOrder) {
  struct Case {
    const char* what;
    std::vector<NicInfo> nics;
    const char* expected;  // null: none
  };
  const Case cases[] = {
      {"smaller name wins although later",
       {nic("en1", "aa:00:00:00:00:01", {"192.168.1.2/24"}), nic("en0", "aa:00:00:00:00:02", {"192.168.1.3/24"})},
       "en0"},
      {"a wireless interface with an address beats a wired one without",
       {nic("en0", "aa:00:00:00:00:01", {"fe80::1%en0"}), nic("wlan0", "aa:00:00:00:00:02", {"10.0.0.2"})},
       "wlan0"},
      {"wired and down beats wireless and up",
       {nic("wlan0", "aa:00:00:00:00:01", {"10.0.0.2"}), nic("en5", "aa:00:00:00:00:02", {"10.0.0.3"}, false)},
       "en5"},
      {"up beats down among wired",
       {nic("en0", "aa:00:00:00:00:01", {"10.0.0.2"}, false), nic("en1", "aa:00:00:00:00:02", {"10.0.0.3"})},
       "en1"},
      {"a link-local address is not usable",
       {nic("en0", "aa:00:00:00:00:01", {"169.254.10.2", "fe80::1%en0"}),
        nic("en1", "aa:00:00:00:00:02", {"10.1.1.1"})},
       "en1"},
      {"virtual names and MACs are not eligible",
       {nic("docker0", "aa:00:00:00:00:01", {"10.0.0.2"}), nic("en0", "02:42:ac:11:00:02", {"10.0.0.3"}),
        nic("en1", std::nullopt, {"10.0.0.4"})},
       nullptr},
      {"empty list", {}, nullptr},
  };
  for (const auto& c : cases) {
    const NicInfo* found = primary_nic(c.nics);
    if (c.expected == nullptr) {
      EXPECT_EQ(found, nullptr) << c.what;
    } else {
      ASSERT_NE(found, nullptr) << c.what;
      EXPECT_EQ(found->name, c.expected) << c.what;
    }
  }
}

TEST(PrimaryNic, EqualKeysKeepTheEarlierEntry) {
  const std::vector<NicInfo> nics = {nic("en0", "aa:00:00:00:00:01", {"10.0.0.1"}),
                                     nic("en0", "aa:00:00:00:00:02", {"10.0.0.2"})};
  EXPECT_EQ(primary_nic(nics), &nics[0]);
}

TEST(PrimaryMac, FallsBackToTheFirstMacOfAnyKind) {
  EXPECT_EQ(primary_mac({}), std::nullopt);
  EXPECT_EQ(primary_mac({nic("lo0", std::nullopt, {"127.0.0.1"})}), std::nullopt);
  EXPECT_EQ(primary_mac({nic("lo0", std::nullopt, {}), nic("docker0", "02:42:ac:11:00:02", {})}),
            std::optional<std::string>("02:42:ac:11:00:02"));
  EXPECT_EQ(primary_mac({nic("docker0", "02:42:ac:11:00:02", {}), nic("en0", "aa:bb:cc:dd:ee:ff", {})}),
            std::optional<std::string>("aa:bb:cc:dd:ee:ff"));
}

}  // namespace
}  // namespace vimo::inventory
