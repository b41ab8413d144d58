#include "src/net/server_connection.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <vector>

#include <boost/asio/ip/tcp.hpp>
#include <gtest/gtest.h>

#include "src/base/run_on.h"
#include "src/base/runtime.h"
#include "src/net/tls_trust.h"

#include "tests/support/block.h"
#include "tests/support/scoped_env.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_management_server.h"
#include "tests/support/test_tls.h"

namespace vimo {
namespace {

using namespace std::chrono_literals;
using testing::HandshakeMode;
using testing::TestManagementServer;

TEST(ServerConnection, ConnectUrl) {
  const std::pair<const char*, const char*> cases[] = {
      {"https://rmm.example.com", "wss://rmm.example.com/api/agents/connect"},
      {"http://127.0.0.1:8080/", "ws://127.0.0.1:8080/api/agents/connect"},
      {"wss://rmm.example.com", "wss://rmm.example.com/api/agents/connect"},
      {"https://rmm.example.com/rmm//", "wss://rmm.example.com/rmm/api/agents/connect"},
      {"HTTPS://rmm.example.com", "HTTPS://rmm.example.com/api/agents/connect"},
      {"rmm.example.com", "rmm.example.com/api/agents/connect"},
      {"///", "/api/agents/connect"},
      {"", "/api/agents/connect"},
  };
  for (const auto& [base, url] : cases) EXPECT_EQ(build_agent_connect_url(base), url) << base;
}

// The request keeps the URL as written: host case, an explicit default port in the Host header, any
// scheme (refused only when connecting); user information is dropped.
TEST(ServerConnection, RequestFromUrl) {
  struct Case {
    const char* url;
    WsRequest want;
  };
  const Case cases[] = {
      {"wss://rmm.example.com/rmm/api/agents/connect?x=1",
       {"wss", "rmm.example.com", "443", "rmm.example.com", "/rmm/api/agents/connect?x=1"}},
      {"ws://[::1]:9000/api/agents/connect", {"ws", "::1", "9000", "[::1]:9000", "/api/agents/connect"}},
      {"ws://[0:0::1]", {"ws", "0:0::1", "80", "[0:0::1]", "/"}},
      {"WSS://User:pw@Rmm.Example.COM:443?q#frag", {"wss", "Rmm.Example.COM", "443", "Rmm.Example.COM:443", "/?q"}},
      {"ws://h:/a b#c", {"ws", "h", "80", "h", "/a b"}},
      {"ws://a:b:0", {"ws", "a:b", "0", "a:b:0", "/"}},
      {"ftp://h/x", {"ftp", "h", "", "h", "/x"}},
  };
  for (const auto& c : cases) {
    auto r = build_ws_request(c.url);
    ASSERT_TRUE(r.ok()) << c.url;
    EXPECT_EQ(r->scheme, c.want.scheme) << c.url;
    EXPECT_EQ(r->host, c.want.host) << c.url;
    EXPECT_EQ(r->port, c.want.port) << c.url;
    EXPECT_EQ(r->host_header, c.want.host_header) << c.url;
    EXPECT_EQ(r->target, c.want.target) << c.url;
  }
  const std::pair<const char*, const char*> refused[] = {
      {"rmm.example.com/api/agents/connect", "relative URL without a base"},
      {"/api/agents/connect", "relative URL without a base"},
      {"1ws://h", "relative URL without a base"},
      {"ws:///api/agents/connect", "empty host"},
      {"ws://host:99999/api/agents/connect", "invalid port number"},
      {"ws://[::1", "invalid IPv6 address"},
      {"ws://[::1]x", "invalid IPv6 address"},
      {"ws://[zz]", "invalid IPv6 address"},
      {"ws://a b/", "invalid domain character"},
  };
  for (const auto& [url, why] : refused) {
    auto r = build_ws_request(url);
    ASSERT_FALSE(r.ok()) << url;
    EXPECT_EQ(r.error().chain_text(), why) << url;
  }
}

class ConnectTest : public ::testing::Test {
 protected:
  std::unique_ptr<Runtime> rt = std::move(*Runtime::create({2, 2}));

  Result<std::shared_ptr<ServerConnection>> connect(const std::string& url, std::uint64_t timeout_secs = 30,
                                                    std::chrono::milliseconds time_unit = 1000ms) {
    ConnectOptions o;
    o.timeout_secs = timeout_secs;
    o.time_unit = time_unit;
    return testing::block(*rt, open_server_connection(url, o));
  }
};

TestManagementServer::Options tls_options(const testing::TestCa& ca) {
  TestManagementServer::Options options;
  options.tls = ca.issue_server();
  return options;
}

std::string written_ca(const testing::TempDir& dir, const testing::TestCa& ca) {
  testing::write_file(dir / "ca.pem", ca.cert_pem());
  return (dir / "ca.pem").string();
}

// A TLS management server whose authority connections trust (as the extra authority) while it
// lives.
struct TrustedTlsServer {
  testing::TestCa ca = testing::TestCa::create();
  TestManagementServer server{tls_options(ca)};
  testing::TempDir dir;
  testing::ScopedEnv trust{"VIMO_EXTRA_CA_CERT", written_ca(dir, ca)};
};

std::uint16_t closed_port() {
  boost::asio::io_context io;
  boost::asio::ip::tcp::acceptor a(io, {boost::asio::ip::make_address("127.0.0.1"), 0});
  return a.local_endpoint().port();
}

TEST_F(ConnectTest, FailuresCarryTheCandidateUrl) {
  const std::string refused = "http://127.0.0.1:" + std::to_string(closed_port());
  auto e = connect(refused);
  ASSERT_FALSE(e.ok());
  EXPECT_EQ(e.error().plain_text(), "connecting to " + refused);
  EXPECT_GT(e.error().chain().size(), 1u);

  auto no_scheme = connect("127.0.0.1:1");
  ASSERT_FALSE(no_scheme.ok());
  EXPECT_EQ(no_scheme.error().plain_text(), "building WS request");

  auto upper = connect("HTTPS://127.0.0.1:1");
  ASSERT_FALSE(upper.ok());
  EXPECT_EQ(upper.error().plain_text(), "connecting to HTTPS://127.0.0.1:1");

  TestManagementServer server;
  server.set_handshake_mode(HandshakeMode::Unauthorized);
  auto unauthorized = connect(server.base_url());
  ASSERT_FALSE(unauthorized.ok());
  EXPECT_EQ(unauthorized.error().plain_text(), "connecting to " + server.base_url());
}

TEST_F(ConnectTest, HangingHandshakeTimesOut) {
  TestManagementServer server;
  server.set_handshake_mode(HandshakeMode::Hang);
  const auto t0 = std::chrono::steady_clock::now();
  auto e = connect(server.base_url(), 30, 10ms);
  ASSERT_FALSE(e.ok());
  EXPECT_EQ(e.error().chain_text(), "connecting to " + server.base_url() + " timed out after 30s");
  EXPECT_GE(std::chrono::steady_clock::now() - t0, 300ms);
}

TEST_F(ConnectTest, UpgradeRequestCarriesOnlyTheStandardHeaders) {
  TestManagementServer server;
  auto c = connect(server.base_url() + "/rmm/");
  ASSERT_TRUE(c.ok()) << c.error().chain_text();
  ASSERT_TRUE(server.wait_until([&] { return server.connection_count() == 1; }));
  const auto rec = server.connection(0);
  EXPECT_EQ(rec.target, "/rmm/api/agents/connect");
  std::vector<std::string> names;
  for (const auto& [k, v] : rec.request_headers) names.push_back(k);
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names,
            (std::vector<std::string>{"Connection", "Host", "Sec-WebSocket-Key", "Sec-WebSocket-Version", "Upgrade"}));
  (*c)->close_transport();
}

TEST_F(ConnectTest, TlsTrustsTheExtraAuthorityOnly) {
  auto ca = testing::TestCa::create();
  TestManagementServer::Options options;
  options.tls = ca.issue_server();
  TestManagementServer server(options);
  testing::TempDir dir;
  testing::write_file(dir / "ca.pem", ca.cert_pem());
  {
    testing::ScopedEnv env("VIMO_EXTRA_CA_CERT", std::nullopt);
    auto refused = connect(server.base_url());
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error().plain_text(), "connecting to " + server.base_url());
    // The cause says how a private authority is trusted.
    EXPECT_EQ(refused.error().chain(),
              (std::vector<std::string>{"connecting to " + server.base_url(), "unable to get local issuer certificate",
                                        std::string(tls::kExtraCaHint)}));
  }
  {
    testing::ScopedEnv env("VIMO_EXTRA_CA_CERT", (dir / "ca.pem").string());
    auto c = connect(server.base_url());
    ASSERT_TRUE(c.ok()) << c.error().chain_text();
    (*c)->close_transport();
  }
  {
    // A missing file fails every attempt before connecting, for ws too.
    testing::ScopedEnv env("VIMO_EXTRA_CA_CERT", (dir / "missing.pem").string());
    auto e = connect("http://127.0.0.1:1");
    ASSERT_FALSE(e.ok());
    EXPECT_EQ(e.error().chain_text().find("connecting to"), std::string::npos);
  }
}

// The send delay of every TCP socket of this process whose peer is `port` on the loopback: a
// value per socket (1 when it is off).
std::vector<int> no_delay_of_sockets_to(std::uint16_t port) {
  std::vector<int> found;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    const int fd = std::stoi(entry.path().filename().string());
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISSOCK(st.st_mode)) continue;
    sockaddr_in peer{};
    socklen_t len = sizeof peer;
    if (::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &len) != 0 || peer.sin_family != AF_INET ||
        ntohs(peer.sin_port) != port) {
      continue;
    }
    int value = -1;
    socklen_t value_len = sizeof value;
    if (::getsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &value, &value_len) == 0) found.push_back(value);
  }
  return found;
}

// Every write is a whole message, sent at once: a small report after a large one (a download's
// end after its last chunk) is not held back until the server acknowledges the one before.
TEST_F(ConnectTest, TheConnectionSendsEachWriteAtOnce) {
  TrustedTlsServer tls;
  TestManagementServer plain;
  for (TestManagementServer* server : {&tls.server, &plain}) {
    SCOPED_TRACE(server->base_url());
    auto c = connect(server->base_url());
    ASSERT_TRUE(c.ok()) << c.error().chain_text();
    EXPECT_EQ(no_delay_of_sockets_to(server->port()), std::vector<int>{1});
    (*c)->close_transport();
  }
}

// Texts around the sizes that matter to the layers below (a TLS record of 16 KiB, the read-ahead
// and gathering rooms, a message of many records), each of its own letters.
std::vector<std::string> texts_of_every_size(std::size_t stride) {
  std::vector<std::string> texts;
  for (const std::size_t size : {1, 70'000, 3, 16'384, 16'385, 300'000, 2, 1 << 20, 5, 65'536, 262'145, 7}) {
    std::string text(size, ' ');
    for (std::size_t i = 0; i < size; ++i) text[i] = static_cast<char>('a' + (i * stride + texts.size()) % 26);
    texts.push_back(std::move(text));
  }
  return texts;
}

// Messages of every size arriving back to back, over TLS: each is read whole and in order, whatever
// the records and socket reads its bytes came in.
TEST_F(ConnectTest, BackToBackMessagesOfEverySizeArriveWhole) {
  TrustedTlsServer tls;
  TestManagementServer& server = tls.server;
  auto c = connect(server.base_url());
  ASSERT_TRUE(c.ok()) << c.error().chain_text();
  ASSERT_TRUE(server.wait_until([&] { return server.connection_count() == 1; }));
  const std::vector<std::string> sent = texts_of_every_size(7);
  for (const std::string& text : sent) server.send_text(0, text);
  for (std::size_t i = 0; i < sent.size(); ++i) {
    auto read = testing::block(*rt, (*c)->read());
    ASSERT_TRUE(read.ok()) << read.error().chain_text();
    ASSERT_TRUE(read->has_value()) << i;
    EXPECT_EQ((*read)->payload.size(), sent[i].size()) << i;
    EXPECT_TRUE((*read)->payload == sent[i]) << i;
  }
  (*c)->close_transport();
}

// Writes `texts` one after the other, with a ping after the one at `ping_after`.
Task<Status> write_all(std::shared_ptr<ServerConnection> conn, const std::vector<std::string>& texts,
                       std::size_t ping_after) {
  for (std::size_t i = 0; i < texts.size(); ++i) {
    if (auto w = co_await conn->write_text(texts[i]); !w.ok()) co_return w;
    if (i == ping_after) {
      if (auto p = co_await conn->ping(); !p.ok()) co_return p;
    }
  }
  co_return Status();
}

// Messages of every size written back to back over TLS, a ping among them: the server gets each
// whole and in order, however the records were gathered into writes of the socket, and every write
// reports success only once its bytes are with the socket.
TEST_F(ConnectTest, BackToBackWritesOfEverySizeArriveWholeAndInOrder) {
  TrustedTlsServer tls;
  TestManagementServer& server = tls.server;
  auto c = connect(server.base_url());
  ASSERT_TRUE(c.ok()) << c.error().chain_text();
  ASSERT_TRUE(server.wait_until([&] { return server.connection_count() == 1; }));
  const std::vector<std::string> sent = texts_of_every_size(11);
  auto conn = *c;
  auto written = testing::block(*rt, run_on(conn->strand(), write_all(conn, sent, 5)));
  ASSERT_TRUE(written.ok()) << written.error().chain_text();
  ASSERT_TRUE(server.wait_until([&] { return server.texts(0).size() >= sent.size(); }));
  const auto got = server.texts(0);
  ASSERT_EQ(got.size(), sent.size());
  for (std::size_t i = 0; i < sent.size(); ++i) {
    EXPECT_EQ(got[i].size(), sent[i].size()) << i;
    EXPECT_TRUE(got[i] == sent[i]) << i;
  }
  conn->close_transport();
}

// A server that never reads: a write that cannot leave ends with an error once the transport is
// dropped, and does not report success.
TEST_F(ConnectTest, AWriteTheServerNeverReadsEndsWithAnErrorWhenTheTransportGoes) {
  TrustedTlsServer tls;
  TestManagementServer& server = tls.server;
  server.set_silent(true);
  auto c = connect(server.base_url());
  ASSERT_TRUE(c.ok()) << c.error().chain_text();
  auto conn = *c;
  // Far more than the socket buffers of both ends hold.
  const std::vector<std::string> texts(2, std::string(16 << 20, 'z'));
  auto writes = testing::start_task(*rt, run_on(conn->strand(), write_all(conn, texts, texts.size())));
  conn->close_transport();
  const Status ended = writes.get();
  EXPECT_FALSE(ended.ok());
}

// A server that breaks the protocol and then keeps sending: the read reports the violation, not
// the failed TLS shutdown that follows it.
TEST_F(ConnectTest, AProtocolViolationIsTheReportedCauseWhileTheServerKeepsSending) {
  TrustedTlsServer tls;
  TestManagementServer& server = tls.server;
  struct Case {
    std::string violation;
    std::string error;
  } cases[] = {
      {"not \xff UTF-8", "The WebSocket frame payload was not valid utf8"},
      {std::string((16 << 20) + 1, 'x'), "The WebSocket message exceeded the locally configured limit"},
  };
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    auto c = connect(server.base_url());
    ASSERT_TRUE(c.ok()) << c.error().chain_text();
    ASSERT_TRUE(server.wait_until([&] { return server.connection_count() == i + 1; }));
    server.send_text(i, cases[i].violation);
    for (int k = 0; k < 200; ++k) server.send_text(i, std::string(4096, 'y'));
    auto read = testing::block(*rt, (*c)->read());
    ASSERT_FALSE(read.ok()) << "case " << i;
    EXPECT_EQ(read.error().chain_text(), cases[i].error) << "case " << i;
    (*c)->close_transport();
  }
}

}  // namespace
}  // namespace vimo
