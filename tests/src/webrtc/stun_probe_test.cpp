#include "src/webrtc/stun_probe.h"

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "tests/support/eventually.h"

namespace vimo::webrtc {
namespace {

using namespace std::chrono_literals;

TEST(StunAddress, UrlsGiveHostAndPort) {
  const struct {
    const char* url;
    std::optional<StunAddress> expected;
  } cases[] = {
      {"stun:stun.example.test:19302", StunAddress{"stun.example.test", 19302}},
      {"stun:stun.example.test", StunAddress{"stun.example.test", 3478}},
      {"stun://198.18.0.1:3478?transport=udp", StunAddress{"198.18.0.1", 3478}},
      {"stuns:[2001:db8::1]:5350", StunAddress{"2001:db8::1", 5350, true}},
      {"stuns:stun.example.test", StunAddress{"stun.example.test", 5349, true}},
      {"stun:[::1]", StunAddress{"::1", 3478}},
      {"turn:relay.example.test:3478", std::nullopt},
      {"stun:", std::nullopt},
      {"stun:host:", std::nullopt},
      {"stun:host:70000", std::nullopt},
      {"stun:host:0", std::nullopt},
      {"stun:[::1", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(stun_address(c.url), c.expected) << c.url;
}

// A UDP socket on loopback that answers binding requests (or only counts them).
class StunServer {
 public:
  explicit StunServer(bool answer) : answer_(answer) {
    fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] { serve(); });
  }
  ~StunServer() {
    stop_ = true;
    thread_.join();
    ::close(fd_);
  }
  std::string url() const { return fmt::format("stun:127.0.0.1:{}", port_); }
  int asked() const { return asked_; }

 private:
  void serve() {
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 20) <= 0) continue;
      std::uint8_t buf[1500];
      sockaddr_storage from{};
      socklen_t len = sizeof from;
      const ssize_t n = ::recvfrom(fd_, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &len);
      if (n < 20 || buf[0] != 0x00 || buf[1] != 0x01) continue;
      ++asked_;
      if (!answer_) continue;
      buf[0] = 0x01;  // Binding success response, same cookie and transaction
      buf[1] = 0x01;
      buf[2] = 0;
      buf[3] = 0;
      ::sendto(fd_, buf, 20, 0, reinterpret_cast<sockaddr*>(&from), len);
    }
  }

  bool answer_;
  int fd_ = -1;
  std::uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<int> asked_{0};
  std::thread thread_;
};

// The servers are asked in their order until one answers; the rest are left alone.
TEST(StunProbe, TheFirstServerThatAnswersIsChosen) {
  StunServer silent(false);
  StunServer first_answering(true);
  StunServer after(true);
  EXPECT_EQ(first_answering_stun_server({"turn:ignored.example.test", silent.url(), first_answering.url(), after.url()},
                                        300ms),
            2u);
  EXPECT_TRUE(testing::eventually([&] { return silent.asked() == 1; }));
  EXPECT_EQ(first_answering.asked(), 1);
  EXPECT_EQ(after.asked(), 0);
}

// A name whose look-up hangs costs its server's wait and no more; the next server is still asked.
TEST(StunProbe, AHangingLookUpCountsAgainstItsServersWait) {
  StunServer answering(true);
  struct Gate {
    std::mutex m;
    std::condition_variable cv;
    bool open = false;
  };
  auto gate = std::make_shared<Gate>();
  StunResolver resolve = [gate](const StunAddress& a) {
    if (a.host == "hangs.example.test") {
      std::unique_lock lock(gate->m);
      gate->cv.wait(lock, [&] { return gate->open; });
      return std::vector<StunEndpoint>{};
    }
    return resolve_stun_address(a);
  };
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(first_answering_stun_server({"stun:hangs.example.test", answering.url()}, 200ms, resolve), 1u);
  EXPECT_EQ(answering.asked(), 1);
  // Well short of a hang; generous for a loaded machine.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 20s);
  {
    std::lock_guard lock(gate->m);
    gate->open = true;
  }
  gate->cv.notify_all();
}

// STUN over TLS is not sent as a UDP request to its port: a "stuns:" server is passed over.
TEST(StunProbe, AStunsServerIsNotAskedOverUdp) {
  StunServer answering(true);
  const auto port = answering.url().substr(answering.url().rfind(':') + 1);
  StunServer after(true);
  EXPECT_EQ(first_answering_stun_server({"stuns:127.0.0.1:" + port, after.url()}, 300ms), 1u);
  EXPECT_EQ(after.asked(), 1);
  EXPECT_EQ(answering.asked(), 0);
}

TEST(StunProbe, NoneWhenNoServerAnswers) {
  StunServer silent(false);
  EXPECT_EQ(first_answering_stun_server({silent.url(), "stun:[::1"}, 100ms), std::nullopt);
  EXPECT_EQ(first_answering_stun_server({}, 100ms), std::nullopt);
}

}  // namespace
}  // namespace vimo::webrtc
