#include "src/net/https_client.h"

#include <gtest/gtest.h>

#include "src/net/http_url.h"

#include "tests/support/https_test_server.h"
#include "tests/support/scoped_env.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_tls.h"

namespace vimo::http {
namespace {

using namespace std::chrono_literals;
using testing::HttpsTestServer;
using testing::RecordedRequest;
using testing::ScriptedReply;
using testing::ServerCertOptions;
using testing::TestCa;

class HttpsClientTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { ca_ = new TestCa(TestCa::create()); }
  static void TearDownTestSuite() { delete ca_; }

  void SetUp() override { runtime_ = std::move(*Runtime::create({2, 2})); }

  Client client_trusting(const std::vector<const TestCa*>& cas, std::chrono::milliseconds timeout = 10s) {
    ClientBuilder builder;
    builder.timeout(timeout);
    for (const auto* ca : cas) builder.add_root_certificate(ca->identity().cert_der());
    auto client = builder.build();
    EXPECT_TRUE(client.ok());
    return std::move(*client);
  }

  // Posts and reads the whole body; the status, body or the error chain.
  struct Outcome {
    unsigned status = 0;
    std::string body;
    std::string error;
  };
  Outcome post(const Client& client, const std::string& url, std::string body = "{}") {
    return runtime_->block_on([&]() -> Task<Outcome> {
      auto response = co_await client.post(url, "application/json", std::move(body));
      if (!response.ok()) co_return Outcome{0, "", response.error().chain_text()};
      auto text = co_await response->read_body(1 << 20);
      if (!text.ok()) co_return Outcome{response->status(), "", text.error().chain_text()};
      co_return Outcome{response->status(), *text, ""};
    }());
  }

  static TestCa* ca_;
  std::unique_ptr<Runtime> runtime_;
};
TestCa* HttpsClientTest::ca_ = nullptr;

TEST_F(HttpsClientTest, PostsOneRequestAndReadsTheAnswer) {
  HttpsTestServer server(ca_->issue_server());
  server.respond_with(ScriptedReply{201, "created", {{"X-Answer", "yes"}}});
  auto client = client_trusting({ca_});
  auto out = post(client, server.url("/api/enrollment/redeem?x=1#frag"), R"({"code":"c"})");
  EXPECT_EQ(out.error, "");
  EXPECT_EQ(out.status, 201u);
  EXPECT_EQ(out.body, "created");
  auto reqs = server.requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].method, "POST");
  EXPECT_EQ(reqs[0].target, "/api/enrollment/redeem?x=1");
  EXPECT_EQ(reqs[0].body, R"({"code":"c"})");
  EXPECT_EQ(reqs[0].header("content-type"), "application/json");
  EXPECT_EQ(reqs[0].header("host"), "127.0.0.1:" + std::to_string(server.port()));
}

TEST_F(HttpsClientTest, ReachesAServerByName) {
  HttpsTestServer server(ca_->issue_server());
  auto client = client_trusting({ca_});
  auto out = post(client, "https://localhost:" + std::to_string(server.port()) + "/");
  EXPECT_EQ(out.error, "");
  EXPECT_EQ(out.status, 404u);
}

TEST_F(HttpsClientTest, RefusesServersItDoesNotTrust) {
  const auto other_ca = TestCa::create("Other CA");
  const auto intermediate = ca_->issue_intermediate();
  struct Case {
    const char* name;
    testing::TestIdentity identity;
    std::string chain;
    std::vector<const TestCa*> trusted;
    std::string want;  // the last text of the chain, empty for success
  };
  ServerCertOptions wrong_names;
  wrong_names.dns_names = {"other.example"};
  wrong_names.ip_addresses = {"10.1.2.3"};
  ServerCertOptions expired;
  expired.not_before = -48h;
  expired.not_after = -24h;
  const Case cases[] = {
      {"built-in roots only", ca_->issue_server(), "", {}, "unable to get local issuer certificate"},
      {"another CA", ca_->issue_server(), "", {&other_ca}, "unable to get local issuer certificate"},
      {"either of two CAs", ca_->issue_server(), "", {&other_ca, ca_}, ""},
      {"self-signed", testing::self_signed_server(), "", {ca_}, "self-signed certificate"},
      {"wrong address", ca_->issue_server(wrong_names), "", {ca_}, "IP address mismatch"},
      {"expired", ca_->issue_server(expired), "", {ca_}, "certificate has expired"},
      {"through an intermediate", intermediate.issue_server(), intermediate.cert_pem(), {ca_}, ""},
  };
  for (const auto& c : cases) {
    HttpsTestServer server(c.identity, c.chain);
    auto out = post(client_trusting(c.trusted), server.url("/"));
    if (c.want.empty()) {
      EXPECT_EQ(out.error, "") << c.name;
      EXPECT_EQ(out.status, 404u) << c.name;
    } else {
      EXPECT_TRUE(out.error.starts_with("TLS handshake with 127.0.0.1:" + std::to_string(server.port()) + " failed: "))
          << c.name << ": " << out.error;
      EXPECT_TRUE(out.error.ends_with(c.want)) << c.name << ": " << out.error;
      EXPECT_TRUE(server.requests().empty()) << c.name;
    }
  }
}

TEST_F(HttpsClientTest, ChecksTheHostNameOfNamedServers) {
  ServerCertOptions only_ip;
  only_ip.dns_names = {"other.example"};
  HttpsTestServer server(ca_->issue_server(only_ip));
  auto out = post(client_trusting({ca_}), "https://localhost:" + std::to_string(server.port()) + "/");
  EXPECT_TRUE(out.error.ends_with("hostname mismatch")) << out.error;
}

TEST_F(HttpsClientTest, FollowsNoRedirect) {
  HttpsTestServer server(ca_->issue_server());
  server.respond_with(ScriptedReply{307, "moved", {{"Location", "https://127.0.0.1:1/elsewhere"}}});
  auto out = post(client_trusting({ca_}), server.url("/a"));
  EXPECT_EQ(out.status, 307u);
  EXPECT_EQ(out.body, "moved");
  EXPECT_EQ(server.requests().size(), 1u);
}

TEST_F(HttpsClientTest, TheDeadlineCoversTheWholeExchange) {
  HttpsTestServer server(ca_->issue_server());
  server.respond_with(ScriptedReply::hanging());
  auto client = client_trusting({ca_}, 300ms);
  auto start = std::chrono::steady_clock::now();
  auto out = post(client, server.url("/"));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  EXPECT_EQ(out.error, "reading response from 127.0.0.1:" + std::to_string(server.port()) + ": operation timed out");
}

TEST_F(HttpsClientTest, BodyLimitsAndTruncation) {
  HttpsTestServer server(ca_->issue_server());
  auto client = client_trusting({ca_});
  server.respond_with(ScriptedReply{200, std::string(100000, 'x')});
  auto texts = runtime_->block_on([&]() -> Task<std::vector<std::string>> {
    std::vector<std::string> out;
    auto r1 = co_await client.post(server.url("/"), "text/plain", "");
    auto capped = co_await r1->read_body(1000);
    out.push_back(capped.ok() ? "ok" : capped.error().chain_text());
    auto r2 = co_await client.post(server.url("/"), "text/plain", "");
    auto prefix = co_await r2->read_body_prefix(70000);
    out.push_back(prefix.ok() ? std::to_string(prefix->size()) : prefix.error().chain_text());
    co_return out;
  }());
  EXPECT_EQ(texts[0], "response body from 127.0.0.1:" + std::to_string(server.port()) + " exceeds 1000 bytes");
  EXPECT_EQ(texts[1], "70000");

  ScriptedReply cut{200, std::string(5000, 'y')};
  cut.truncate_body_at = 10;
  server.respond_with(cut);
  auto out = post(client, server.url("/"));
  EXPECT_TRUE(out.error.starts_with("reading response body from 127.0.0.1")) << out.error;
}

TEST_F(HttpsClientTest, PlainHttpAndConnectionFailures) {
  auto server = HttpsTestServer::plain();
  server->respond_with(ScriptedReply{200, "plain"});
  auto client = client_trusting({});
  EXPECT_EQ(post(client, server->url("/p")).body, "plain");

  std::string closed_url = server->url("/");
  server.reset();  // nothing listens on that port any more
  auto out = post(client, closed_url);
  EXPECT_TRUE(out.error.starts_with("connecting to 127.0.0.1:")) << out.error;
  EXPECT_EQ(post(client, "ftp://127.0.0.1/").error, "invalid URL \"ftp://127.0.0.1/\": unsupported scheme \"ftp\"");
}

TEST_F(HttpsClientTest, StatusTexts) {
  HttpsTestServer server(ca_->issue_server());
  auto client = client_trusting({ca_});
  for (auto [code, text] : {std::pair<unsigned, const char*>{401, "401 Unauthorized"},
                            {403, "403 Forbidden"},
                            {500, "500 Internal Server Error"},
                            {299, "299"}}) {
    server.respond_with(ScriptedReply{code, ""});
    auto got = runtime_->block_on([&]() -> Task<std::string> {
      auto r = co_await client.post(server.url("/"), "text/plain", "");
      co_return r.ok() ? r->status_text() : r.error().chain_text();
    }());
    EXPECT_EQ(got, text);
  }
}

TEST_F(HttpsClientTest, TheEnrollmentBuilderAddsTheExtraAuthorities) {
  testing::TempDir dir;
  testing::write_file(dir / "ca.pem", ca_->cert_pem());
  HttpsTestServer server(ca_->issue_server());
  {
    testing::ScopedEnv env(tls::kExtraCaEnvVar, (dir / "ca.pem").string());
    auto builder = build_enrollment_http_client();
    ASSERT_TRUE(builder.ok());
    auto client = builder->timeout(5s).build();
    ASSERT_TRUE(client.ok());
    EXPECT_EQ(post(*client, server.url("/")).status, 404u);
  }
  {
    testing::ScopedEnv env(tls::kExtraCaEnvVar, std::nullopt);
    auto client = build_enrollment_http_client()->build();
    EXPECT_TRUE(post(*client, server.url("/")).error.ends_with("unable to get local issuer certificate"));
  }
  {
    // A block that is not a certificate is found only when the client is built.
    testing::write_file(dir / "bad.pem", "-----BEGIN CERTIFICATE-----\naGVsbG8=\n-----END CERTIFICATE-----\n");
    testing::ScopedEnv env(tls::kExtraCaEnvVar, (dir / "bad.pem").string());
    auto builder = build_enrollment_http_client();
    ASSERT_TRUE(builder.ok());
    auto client = builder->build();
    ASSERT_FALSE(client.ok());
    EXPECT_TRUE(client.error().chain_text().starts_with("building HTTP client: adding extra CA certificate"));
  }
}

TEST(ParseUrl, SplitsWhatAClientNeeds) {
  struct Case {
    std::string text;
    bool ok;
    std::string host;
    unsigned port;
    std::string target;
    std::string host_header;
  };
  const Case cases[] = {
      {"https://Example.COM", true, "example.com", 443, "/", "example.com"},
      {"https://example.com:8443/base/?q=1#f", true, "example.com", 8443, "/base/?q=1", "example.com:8443"},
      {"http://127.0.0.1:80/a b", true, "127.0.0.1", 80, "/a%20b", "127.0.0.1"},
      {"https://[::1]:9000/x", true, "::1", 9000, "/x", "[::1]:9000"},
      {"HTTPS://h?only=query", true, "h", 443, "/?only=query", "h"},
      {"https://user:pw@example.com/", false, "", 0, "", ""},
      {"https://example.com:0/", false, "", 0, "", ""},
      {"https://example.com:65536/", false, "", 0, "", ""},
      {"https://:443/", false, "", 0, "", ""},
      {"https://[::1/", false, "", 0, "", ""},
      {"example.com/path", false, "", 0, "", ""},
      {"wss://example.com/", false, "", 0, "", ""},
  };
  for (const auto& c : cases) {
    auto got = parse_url(c.text);
    ASSERT_EQ(got.ok(), c.ok) << c.text;
    if (!c.ok) continue;
    EXPECT_EQ(got->host, c.host) << c.text;
    EXPECT_EQ(got->port, c.port) << c.text;
    EXPECT_EQ(got->target, c.target) << c.text;
    EXPECT_EQ(got->host_header(), c.host_header) << c.text;
  }
  auto ws = parse_url("wss://example.com/api/agents/connect", true);
  ASSERT_TRUE(ws.ok());
  EXPECT_TRUE(ws->secure);
  EXPECT_EQ(ws->port, 443);
}

TEST(ResolveReference, AsARedirectsLocationIsRead) {
  const std::string base = "https://files.example:8443/dl/agent/v2?build=7#top";
  const std::pair<std::string, std::string> cases[] = {
      {"https://cdn.example/x?y=1", "https://cdn.example/x?y=1"},
      {"HTTP://127.0.0.1:9/x#frag", "HTTP://127.0.0.1:9/x"},
      {"//cdn.example/x", "https://cdn.example/x"},
      {"/x/y", "https://files.example:8443/x/y"},
      {"/x/./y/../z?q=1", "https://files.example:8443/x/z?q=1"},
      {"?build=8", "https://files.example:8443/dl/agent/v2?build=8"},
      {"v3", "https://files.example:8443/dl/agent/v3"},
      {"../v3/", "https://files.example:8443/dl/v3/"},
      {"../../../../v3", "https://files.example:8443/v3"},
      {"./", "https://files.example:8443/dl/agent/"},
      {"", "https://files.example:8443/dl/agent/v2?build=7"},
      {"#other", "https://files.example:8443/dl/agent/v2?build=7"},
      {"  /padded  ", "https://files.example:8443/padded"},
      {"a:b", "a:b"},
      {"./a:b", "https://files.example:8443/dl/agent/a:b"},
  };
  for (const auto& [reference, expected] : cases) {
    EXPECT_EQ(resolve_reference(base, reference), std::optional<std::string>(expected)) << reference;
  }
  EXPECT_EQ(resolve_reference("https://h", "x"), std::optional<std::string>("https://h/x"));
  EXPECT_EQ(resolve_reference("not a url", "/x"), std::nullopt);
}

}  // namespace
}  // namespace vimo::http
