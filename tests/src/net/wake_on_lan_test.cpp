#include "src/net/wake_on_lan.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "shared/messages/agent_message.h"
#include "src/admin/maintenance_commands.h"
#include "src/base/runtime.h"
#include "src/base/unique_fd.h"
#include "src/platform/network_interfaces.h"

#include "tests/support/netns.h"
#include "tests/support/process.h"

namespace vimo::wol {
namespace {

using ::testing::ElementsAre;
using vimo::testing::run_process;

const std::string kIp = "/usr/sbin/ip";

std::uint32_t ip(const char* text) {
  in_addr a{};
  EXPECT_EQ(::inet_pton(AF_INET, text, &a), 1) << text;
  return ntohl(a.s_addr);
}

NicInfo nic(std::string name, std::vector<std::string> addresses, bool up = true) {
  NicInfo n;
  n.name = std::move(name);
  n.ip_addresses = std::move(addresses);
  n.is_up = up;
  return n;
}

TEST(MagicPacket, CommonNotationsGiveTheSamePacket) {
  MagicPacket expected;
  for (int i = 0; i < 6; ++i) expected[i] = 0xFF;
  const std::uint8_t mac[6] = {0xAA, 0xBB, 0xCC, 0xDD, 0xEE, 0xFF};
  for (int k = 0; k < 16; ++k) {
    for (int i = 0; i < 6; ++i) expected[6 + 6 * k + i] = mac[i];
  }
  for (const char* text : {"AA:BB:CC:DD:EE:FF", "aa-bb-cc-dd-ee-ff", "aabb.ccdd.eeff", "AABBCCDDEEFF",
                           " aA:Bb:cc:dd:ee:fF ", "AA:BB:CC:DD:EE:FxF"}) {
    auto packet = magic_packet(text);
    ASSERT_TRUE(packet.ok()) << text;
    EXPECT_EQ(*packet, expected) << text;
  }
  auto ordered = magic_packet("01:23:45:67:89:ab");
  ASSERT_TRUE(ordered.ok());
  EXPECT_THAT(std::vector<std::uint8_t>(ordered->begin() + 6, ordered->begin() + 12),
              ElementsAre(0x01, 0x23, 0x45, 0x67, 0x89, 0xAB));
}

TEST(MagicPacket, AnythingButTwelveDigitsIsRefusedWithTheTextAsSent) {
  for (const char* text : {"", "AA:BB:CC:DD:EE", "0xAABBCCDDEEFF", "AA:BB:CC:DD:EE:FF:00", "zz:zz:zz:zz:zz:zz",
                           "\xef\xbc\xa1\xef\xbc\xa1:BB:CC:DD:EE:FF"}) {
    auto packet = magic_packet(text);
    ASSERT_FALSE(packet.ok()) << text;
    EXPECT_EQ(packet.error().chain_text(), std::string("invalid MAC address: ") + text);
  }
}

TEST(BroadcastSources, UsableIpv4AddressesOfEveryInterfaceAscendingOnce) {
  const std::vector<NicInfo> interfaces = {
      nic("lo0", {"127.0.0.1/8", "::1/128"}),
      nic("en1", {"192.168.1.20/24", "fe80::1/64", "169.254.3.4/16"}, false),
      nic("en0", {"10.1.2.3/8", "192.168.1.20/24", "0.0.0.0", "not an address", "10.1.2.03", "10.1.2"}),
      nic("utun0", {"100.64.0.9"}),
  };
  EXPECT_THAT(broadcast_sources(interfaces), ElementsAre(ip("10.1.2.3"), ip("100.64.0.9"), ip("192.168.1.20")));
  EXPECT_TRUE(broadcast_sources({nic("lo0", {"127.0.0.1/8"}), nic("en0", {"169.254.10.1/16"})}).empty());
}

TEST(BroadcastSources, EachSourceSendsToBothBroadcastsOnNineThenSeven) {
  EXPECT_THAT(datagrams_from(ip("10.1.2.3")),
              ElementsAre(Datagram{kLimitedBroadcast, 9}, Datagram{kLimitedBroadcast, 7}, Datagram{ip("10.1.2.255"), 9},
                          Datagram{ip("10.1.2.255"), 7}));
}

TEST(SendMagicPacket, RefusedBeforeAnySocketOrWithoutUsableAddress) {
  auto bad = send_magic_packet("dev-1", "0xAABBCCDDEEFF", {nic("en0", {"192.0.2.1/24"})});
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().chain_text(), "invalid MAC address: 0xAABBCCDDEEFF");

  auto none =
      send_magic_packet("dev-1", "AA:BB:CC:DD:EE:FF", {nic("lo0", {"127.0.0.1/8"}), nic("en0", {"169.254.10.1/16"})});
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(none.error().chain_text(), "no usable IPv4 interface to broadcast magic packet for dev-1");
}

// ---- on a private network: two namespaces made by the test, joined by a veth pair --------------

class PrivateNetwork : public ::testing::Test {
 protected:
  void SetUp() override {
    static std::atomic<int> counter{0};
    const std::string tag = std::to_string(::getpid()) + "-" + std::to_string(counter++);
    sender_ = "vimo-wol-s-" + tag;
    peer_ = "vimo-wol-p-" + tag;
    const std::vector<std::vector<std::string>> steps = {
        {kIp, "netns", "add", sender_},
        {kIp, "netns", "add", peer_},
        {kIp, "-n", sender_, "link", "add", "vs", "type", "veth", "peer", "name", "vp", "netns", peer_},
        {kIp, "-n", sender_, "addr", "add", "10.77.1.1/24", "dev", "vs"},
        // A second address under its own label, as the interface list (one `ifconfig` per name)
        // sees every address on this host.
        {kIp, "-n", sender_, "addr", "add", "10.77.2.1/24", "dev", "vs", "label", "vs:1"},
        {kIp, "-n", sender_, "addr", "add", "169.254.7.7/16", "dev", "vs"},
        {kIp, "-n", sender_, "link", "set", "vs", "up"},
        {kIp, "-n", sender_, "link", "set", "lo", "up"},
        {kIp, "-n", peer_, "addr", "add", "10.77.1.2/24", "dev", "vp"},
        {kIp, "-n", peer_, "addr", "add", "10.77.2.2/24", "dev", "vp"},
        {kIp, "-n", peer_, "link", "set", "vp", "up"},
    };
    for (const auto& step : steps) {
      auto done = run_process(step);
      if (done.status != 0) {
        unavailable_ = "\"" + step[1] + " " + step[2] + " " + step[3] + "...\" failed: " + done.err;
        return;
      }
    }
  }
  void TearDown() override {
    run_process({kIp, "netns", "del", sender_});
    run_process({kIp, "netns", "del", peer_});
  }

  std::string sender_, peer_, unavailable_;
};

struct Received {
  std::uint16_t port;
  std::uint32_t source;
  std::uint32_t destination;
  std::size_t size;
  bool payload_ok;
};

UniqueFd listener(std::uint16_t port) {
  UniqueFd fd(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  const int on = 1;
  ::setsockopt(fd.get(), IPPROTO_IP, IP_PKTINFO, &on, sizeof on);
  sockaddr_in any{};
  any.sin_family = AF_INET;
  any.sin_port = htons(port);
  if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&any), sizeof any) != 0) return UniqueFd();
  return fd;
}

// Reads the datagrams arriving on `fd`: up to 2 s for each of the `expected` ones, then 100 ms
// for any extra one.
void drain(int fd, std::uint16_t port, const MagicPacket& packet, std::vector<Received>& out, std::size_t expected) {
  for (std::size_t count = 0;; ++count) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, count < expected ? 2000 : 100) != 1) return;
    unsigned char buf[2048];
    char control[256];
    sockaddr_in from{};
    iovec iov{buf, sizeof buf};
    msghdr msg{};
    msg.msg_name = &from;
    msg.msg_namelen = sizeof from;
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = control;
    msg.msg_controllen = sizeof control;
    const ssize_t n = ::recvmsg(fd, &msg, 0);
    if (n < 0) return;
    Received r{port, ntohl(from.sin_addr.s_addr), 0, static_cast<std::size_t>(n),
               static_cast<std::size_t>(n) == packet.size() && std::equal(packet.begin(), packet.end(), buf)};
    for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c != nullptr; c = CMSG_NXTHDR(&msg, c)) {
      if (c->cmsg_level == IPPROTO_IP && c->cmsg_type == IP_PKTINFO) {
        in_pktinfo info{};
        std::memcpy(&info, CMSG_DATA(c), sizeof info);
        r.destination = ntohl(info.ipi_addr.s_addr);
      }
    }
    out.push_back(r);
  }
}

TEST_F(PrivateNetwork, PeerReceivesThePacketOnNineAndSevenFromEachUsableAddress) {
  if (!unavailable_.empty()) GTEST_SKIP() << "network namespaces unavailable here: " << unavailable_;

  UniqueFd nine, seven;
  ASSERT_TRUE(testing::in_netns(peer_, [&] {
    nine = listener(9);
    seven = listener(7);
  }));
  ASSERT_TRUE(nine && seven);

  Status sent = error_from_message("not run");
  Status unbound;
  std::vector<NicInfo> interfaces;
  ASSERT_TRUE(testing::in_netns(sender_, [&] {
    interfaces = list_network_interfaces();
    sent = send_magic_packet("target-7", "02:00:5e:10:00:01", interfaces);
    // An address the machine does not have cannot be bound, so nothing goes out from it.
    unbound = send_magic_packet("target-8", "02:00:5e:10:00:01", {nic("en9", {"192.0.2.1/24"})});
  }));
  ASSERT_TRUE(sent.ok()) << sent.error().chain_text();
  EXPECT_THAT(broadcast_sources(interfaces), ElementsAre(ip("10.77.1.1"), ip("10.77.2.1")));
  ASSERT_FALSE(unbound.ok());
  EXPECT_EQ(unbound.error().chain_text(), "no usable IPv4 interface to broadcast magic packet for target-8");

  const MagicPacket packet = *magic_packet("02:00:5e:10:00:01");
  std::vector<Received> got;
  for (auto [fd, port] : {std::pair{nine.get(), std::uint16_t{9}}, std::pair{seven.get(), std::uint16_t{7}}}) {
    std::vector<Received> on_port;
    drain(fd, port, packet, on_port, 4);
    got.insert(got.end(), on_port.begin(), on_port.end());
  }

  std::vector<std::string> seen;
  for (const auto& r : got) {
    EXPECT_EQ(r.size, kMagicPacketSize);
    EXPECT_TRUE(r.payload_ok);
    seen.push_back(std::to_string(r.port) + " " + ipv4_text(r.source) + " -> " + ipv4_text(r.destination));
  }
  EXPECT_THAT(seen, ElementsAre("9 10.77.1.1 -> 255.255.255.255", "9 10.77.1.1 -> 10.77.1.255",
                                "9 10.77.2.1 -> 255.255.255.255", "9 10.77.2.1 -> 10.77.2.255",
                                "7 10.77.1.1 -> 255.255.255.255", "7 10.77.1.1 -> 10.77.1.255",
                                "7 10.77.2.1 -> 255.255.255.255", "7 10.77.2.1 -> 10.77.2.255"));
}

TEST_F(PrivateNetwork, CommandReportsTheSendToTheServer) {
  if (!unavailable_.empty()) GTEST_SKIP() << "network namespaces unavailable here: " << unavailable_;

  UniqueFd nine;
  ASSERT_TRUE(testing::in_netns(peer_, [&] { nine = listener(9); }));
  ASSERT_TRUE(nine);

  AgentConfig config;
  config.server_url = "https://rmm.example";
  config.device_id = "dev-1";
  auto [sender, receiver] = make_agent_queue();
  std::optional<AgentMessage> report;
  ASSERT_TRUE(testing::in_netns(sender_, [&] {
    // The runtime's threads start here, so they belong to the sending namespace.
    auto rt = std::move(*Runtime::create({1, 1}));
    const server::WakeOnLan command{"pc-7", "02-00-5E-10-00-01"};
    Status done = rt->block_on(handle_wake_on_lan(command, config.device_id, sender, rt->blocking_pool()));
    EXPECT_TRUE(done.ok());
    report = receiver.try_receive();
  }));
  ASSERT_TRUE(report.has_value());
  const auto* result = std::get_if<agent::WakeOnLanResult>(&*report);
  ASSERT_NE(result, nullptr);
  EXPECT_EQ(result->device_id, "dev-1");
  EXPECT_EQ(result->target_device_id, "pc-7");
  EXPECT_EQ(result->mac, "02-00-5E-10-00-01");
  EXPECT_TRUE(result->success);
  EXPECT_EQ(result->message, "Magic packet sent to pc-7 (MAC 02-00-5E-10-00-01)");

  std::vector<Received> got;
  drain(nine.get(), 9, *magic_packet("02:00:5e:10:00:01"), got, 4);
  EXPECT_EQ(got.size(), 4u);
  for (const auto& r : got) EXPECT_TRUE(r.payload_ok);
}

}  // namespace
}  // namespace vimo::wol
