#include "src/lifecycle/enrollment.h"

#include <sys/stat.h>

#include <cstdio>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "src/config/config.h"
#include "src/net/tls_trust.h"
#include "src/platform/frameworks/keychain.h"
#include "src/platform/frameworks/sysctl_standin.h"
#include "src/platform/host_info.h"

#include "tests/support/https_test_server.h"
#include "tests/support/scoped_env.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_tls.h"

namespace vimo {
namespace {

using namespace std::chrono_literals;
using testing::HttpsTestServer;
using testing::RecordedRequest;
using testing::ScopedEnv;
using testing::ScriptedReply;
using testing::TempDir;
using testing::TestCa;
using testing::write_file;

constexpr const char* kGoodAnswer =
    R"({"device_id":"dev-1","device_token":"tok-secret","heartbeat_interval_secs":30,"fallback_server_urls":["https://b.example"]})";

TEST(Enrollment, RedeemUrlDropsTrailingSlashesOnly) {
  EXPECT_EQ(redeem_url("https://h.example/"), "https://h.example/api/enrollment/redeem");
  EXPECT_EQ(redeem_url("https://h.example///"), "https://h.example/api/enrollment/redeem");
  EXPECT_EQ(redeem_url("https://h.example/base"), "https://h.example/base/api/enrollment/redeem");
  EXPECT_EQ(redeem_url("https://h.example/?q=1"), "https://h.example/?q=1/api/enrollment/redeem");
}

TEST(Enrollment, RequestBodyIsCompactWithMembersInOrder) {
  RedeemRequest r{" C-1 ", "mac\"1", OsFamily::Macos, "14.5", "0.1.0", "ad_hoc"};
  std::string out;
  serialize_redeem_request(r, out);
  EXPECT_EQ(
      out,
      R"({"code":" C-1 ","hostname":"mac\"1","os":"macos","os_version":"14.5","agent_version":"0.1.0","support_mode":"ad_hoc"})");
}

TEST(Enrollment, ParsesTheAnswer) {
  auto full = parse_redeem_response(kGoodAnswer);
  ASSERT_TRUE(full.ok()) << full.error().text();
  EXPECT_EQ(full->device_id, "dev-1");
  EXPECT_EQ(full->device_token, "tok-secret");
  EXPECT_EQ(full->heartbeat_interval_secs, 30u);
  EXPECT_EQ(full->fallback_server_urls, std::vector<std::string>{"https://b.example"});

  auto lean =
      parse_redeem_response(R"({"extra":{"x":[1]},"device_token":"","device_id":"d","heartbeat_interval_secs":0} )");
  ASSERT_TRUE(lean.ok()) << lean.error().text();
  EXPECT_TRUE(lean->fallback_server_urls.empty());
  auto array = parse_redeem_response(R"(["d","t",5])");
  ASSERT_TRUE(array.ok()) << array.error().text();
  EXPECT_EQ(array->heartbeat_interval_secs, 5u);

  struct Case {
    const char* body;
    const char* error;
  };
  const Case cases[] = {
      {R"({"device_id":"d","device_token":"t"})", "missing field `heartbeat_interval_secs` at line 1 column 36"},
      {R"({"device_id":"d","device_id":"e"})", "duplicate field `device_id` at line 1 column 28"},
      {R"(["d","t"])", "invalid length 2, expected struct RedeemResponse with 4 elements at line 1 column 9"},
      {R"({"device_id":"d","device_token":"t","heartbeat_interval_secs":-1})",
       "invalid value: integer `-1`, expected u64 at line 1 column 64"},
      {R"({"device_id":"d","device_token":"t","heartbeat_interval_secs":1,"fallback_server_urls":null})",
       "invalid type: null, expected a sequence at line 1 column 91"},
      {R"("text")", "invalid type: string \"text\", expected struct RedeemResponse at line 1 column 6"},
      {R"(["d","t",1,[],5])", "trailing characters at line 1 column 15"},
      // The answer is bytes off the network: a string that is not UTF-8 is refused.
      {"{\"device_id\":\"d\xff\",\"device_token\":\"t\",\"heartbeat_interval_secs\":1}",
       "invalid unicode code point at line 1 column 17"},
      {"{\"device_id\":\"d\",\"device_token\":\"t\\u00e9\xc3\",\"heartbeat_interval_secs\":1}",
       "invalid unicode code point at line 1 column 42"},
  };
  for (const auto& c : cases) {
    auto got = parse_redeem_response(c.body);
    ASSERT_FALSE(got.ok()) << c.body;
    EXPECT_EQ(got.error().text(), c.error) << c.body;
  }
}

class EnrollmentFlow : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { ca_ = new TestCa(TestCa::create()); }
  static void TearDownTestSuite() { delete ca_; }

  void SetUp() override {
    runtime_ = std::move(*Runtime::create({2, 2}));
    std::filesystem::create_directories(dir_ / "standin" / "sysctl");
    write_file(dir_ / "standin" / "sysctl" / "kern.osproductversion", "14.5");
    set_sw_vers("14.5");
    write_file(dir_ / "ca.pem", ca_->cert_pem());
    std::filesystem::create_directories(dir_ / "conf");
    ::chmod((dir_ / "conf").c_str(), 0700);
    env_.timeout = 5s;
    env_.sw_vers = dir_ / "sw_vers";
    env_.storage.keychain = dir_ / "System.keychain";
    env_.blocking = &runtime_->blocking_pool();
  }
  void TearDown() override {
    if (out_ != nullptr) std::fclose(out_);
  }

  void set_sw_vers(const std::string& version) {
    write_file(dir_ / "sw_vers", "#!/bin/sh\necho " + version + "\n");
    ::chmod((dir_ / "sw_vers").c_str(), 0755);
  }

  std::filesystem::path config_path() const { return dir_ / "conf" / "agent.toml"; }

  // Runs one enrollment; the error chain, or "" with the printed lines in `printed_`.
  std::string enroll(const std::string& server, const std::string& code = "CODE-1",
                     const std::string& mode = "persistent", bool trust_ca = true) {
    ScopedEnv ca(tls::kExtraCaEnvVar, trust_ca ? std::optional<std::string>((dir_ / "ca.pem").string()) : std::nullopt);
    if (out_ != nullptr) std::fclose(out_);
    out_ = std::tmpfile();
    env_.out = out_;
    auto status = runtime_->block_on(enroll_device(server, code, config_path(), mode, env_));
    std::rewind(out_);
    char buf[4096];
    std::size_t n = std::fread(buf, 1, sizeof buf, out_);
    printed_.assign(buf, n);
    return status.ok() ? "" : status.error().chain_text();
  }

  static TestCa* ca_;
  TempDir dir_;
  frameworks::sysctl_standin::ScopedDirectory standin_{dir_ / "standin"};
  EnrollmentEnvironment env_;
  std::unique_ptr<Runtime> runtime_;
  std::FILE* out_ = nullptr;
  std::string printed_;
};
TestCa* EnrollmentFlow::ca_ = nullptr;

TEST_F(EnrollmentFlow, EnrollsAndSavesTheIdentity) {
  HttpsTestServer server(ca_->issue_server());
  server.respond_with(ScriptedReply{200, kGoodAnswer});
  const std::string typed = server.base_url() + "///";
  ASSERT_EQ(enroll(typed, " CODE-1 ", "ad_hoc"), "");
  EXPECT_EQ(printed_, "enrolled as device dev-1\nconfig: " + config_path().string() + "\n\n");

  auto reqs = server.requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].method, "POST");
  EXPECT_EQ(reqs[0].target, "/api/enrollment/redeem");
  EXPECT_EQ(reqs[0].header("content-type"), "application/json");
  auto host = host_name_bytes();
  EXPECT_EQ(reqs[0].body, fmt::format(R"({{"code":" CODE-1 ","hostname":"{}","os":"macos","os_version":"14.5",)"
                                      R"("agent_version":"0.1.0","support_mode":"ad_hoc"}})",
                                      host.value_or("unknown")));

  auto loaded = load_agent_config(config_path(), env_.storage);
  ASSERT_TRUE(loaded.ok()) << loaded.error().chain_text();
  EXPECT_EQ(loaded->server_url, typed);
  EXPECT_EQ(loaded->device_id, "dev-1");
  EXPECT_EQ(loaded->device_token.view(), "tok-secret");
  EXPECT_EQ(loaded->fallback_server_urls, std::vector<std::string>{"https://b.example"});
  EXPECT_EQ(loaded->agent_version, "0.1.0");
  EXPECT_EQ(loaded->support_mode, SupportMode::AdHoc);
  EXPECT_FALSE(loaded->log_filter.has_value());
  // The token lives in the keychain, never in the file.
  std::ifstream file(config_path());
  std::stringstream text;
  text << file.rdbuf();
  EXPECT_EQ(text.str().find("tok-secret"), std::string::npos);
}

TEST_F(EnrollmentFlow, TheServersDeviceIdReachesTheTerminalEscaped) {
  HttpsTestServer server(ca_->issue_server());
  server.respond_with(ScriptedReply{
      200,
      R"({"device_id":"dev\u001b]0;owned\u0007\u0000\u009b\\x-é","device_token":"tok","heartbeat_interval_secs":30})"});
  ASSERT_EQ(enroll(server.base_url()), "");
  EXPECT_EQ(printed_,
            "enrolled as device dev\\u{1b}]0;owned\\u{7}\\0\\u{9b}\\\\x-é\nconfig: " + config_path().string() + "\n\n");
  auto loaded = load_agent_config(config_path(), env_.storage);
  ASSERT_TRUE(loaded.ok()) << loaded.error().chain_text();
  EXPECT_EQ(loaded->device_id, std::string("dev\x1b]0;owned\x07\0\xc2\x9b\\x-é", 21));
}

TEST_F(EnrollmentFlow, SupportModeIsAdHocOnlyWhenSpelledExactly) {
  HttpsTestServer server(ca_->issue_server());
  server.respond_with(ScriptedReply{200, kGoodAnswer});
  for (const char* mode : {"AD_HOC", "adhoc", "persistent", ""}) {
    std::filesystem::remove(config_path());
    ASSERT_EQ(enroll(server.base_url(), "c", mode), "") << mode;
    EXPECT_NE(server.requests().back().body.find(R"("support_mode":"persistent")"), std::string::npos) << mode;
    EXPECT_EQ(load_agent_config(config_path(), env_.storage)->support_mode, SupportMode::Persistent) << mode;
  }
}

TEST_F(EnrollmentFlow, RefusesBeforeAnyTraffic) {
  HttpsTestServer server(ca_->issue_server());
  server.respond_with(ScriptedReply{200, kGoodAnswer});
  // Something at the configuration path: a file, or a directory.
  write_file(config_path(), "");
  const std::string taken = "agent is already enrolled at " + config_path().string() +
                            ". Use --config to override or remove the file to re-enroll.";
  EXPECT_EQ(enroll(server.base_url()), taken);
  std::filesystem::remove(config_path());
  std::filesystem::create_directory(config_path());
  set_sw_vers("10.0");  // the existence check comes first
  EXPECT_EQ(enroll(server.base_url()), taken);
  std::filesystem::remove(config_path());

  struct Case {
    const char* version;
    const char* shown;
  };
  for (auto c : {Case{"12.2.1", "12.2.1"}, Case{"11", "11.0.0"}, Case{"garbage", "unknown"}}) {
    set_sw_vers(c.version);
    EXPECT_EQ(enroll(server.base_url()),
              fmt::format("macOS 12.3 or later is required (this Mac is running {}). Remote desktop needs "
                          "ScreenCaptureKit, which macOS 12.3 introduced. Enrollment refused.",
                          c.shown));
  }
  EXPECT_TRUE(server.requests().empty());
  EXPECT_FALSE(std::filesystem::exists(config_path()));
}

TEST_F(EnrollmentFlow, VersionGateLetsCurrentMacsThrough) {
  for (const char* v : {"12.3", "12.3.1", "13.0", "14.5"}) {
    set_sw_vers(v);
    EXPECT_TRUE(check_enrollment_os_version(env_.sw_vers).ok()) << v;
  }
}

TEST_F(EnrollmentFlow, ServerRefusalsAreQuotedPrintably) {
  HttpsTestServer server(ca_->issue_server());
  struct Case {
    unsigned status;
    std::string body;
    std::string error;
  };
  const Case cases[] = {
      {401, "invalid code", "enrollment failed: 401 Unauthorized invalid code"},
      {500, "", "enrollment failed: 500 Internal Server Error "},
      {403, "line1\nline2\t\x1b[31mred\x07\r\xC2\x9B!\xFF",
       "enrollment failed: 403 Forbidden line1\nline2\t[31mred!\xEF\xBF\xBD"},
      {302, "", "enrollment failed: 302 Found "},
      {400, std::string(200000, 'x'), "enrollment failed: 400 Bad Request " + std::string(64 * 1024, 'x')},
  };
  for (const auto& c : cases) {
    server.respond_with(ScriptedReply{c.status, c.body, {{"Location", "https://127.0.0.1:1/"}}});
    EXPECT_EQ(enroll(server.base_url()), c.error) << c.status;
  }
  EXPECT_EQ(server.requests().size(), std::size(cases));  // no redirect was followed
  EXPECT_FALSE(std::filesystem::exists(config_path()));
}

TEST_F(EnrollmentFlow, TransportAndAnswerFailures) {
  HttpsTestServer server(ca_->issue_server());
  const std::string url = server.base_url() + "/api/enrollment/redeem";
  server.respond_with(ScriptedReply{200, kGoodAnswer});
  auto untrusted = enroll(server.base_url(), "c", "persistent", false);
  EXPECT_TRUE(untrusted.starts_with("POST " + url + ": TLS handshake with ")) << untrusted;
  EXPECT_TRUE(untrusted.ends_with("unable to get local issuer certificate")) << untrusted;

  server.respond_with(ScriptedReply::hanging());
  env_.timeout = 300ms;
  EXPECT_EQ(enroll(server.base_url()), "POST " + url + ": reading response from 127.0.0.1:" +
                                           std::to_string(server.port()) + ": operation timed out");
  env_.timeout = 5s;

  server.respond_with(ScriptedReply{200, R"({"device_id":"d","device_token":"t"})"});
  EXPECT_EQ(enroll(server.base_url()),
            "parsing enrollment response: missing field `heartbeat_interval_secs` at line 1 column 36");

  EXPECT_TRUE(enroll("not a url").starts_with("POST not a url/api/enrollment/redeem: invalid URL"));
  EXPECT_FALSE(std::filesystem::exists(config_path()));

  ScopedEnv empty_ca(tls::kExtraCaEnvVar, "");
  auto status = runtime_->block_on(enroll_device(server.base_url(), "c", config_path(), "persistent", env_));
  EXPECT_EQ(status.error().chain_text(), "reading VIMO_EXTRA_CA_CERT : No such file or directory (os error 2)");
}

TEST_F(EnrollmentFlow, NeverReplacesAConfigurationThatAppearedMeanwhile) {
  HttpsTestServer server(ca_->issue_server());
  // The answer arrives after another enrollment wrote its file.
  server.respond([&](const RecordedRequest&) {
    write_file(config_path(), "server_url = \"https://other.example\"\n");
    ::chmod(config_path().c_str(), 0600);
    return ScriptedReply{200, kGoodAnswer};
  });
  EXPECT_EQ(enroll(server.base_url()), "agent is already enrolled at " + config_path().string() +
                                           ". Use --config to override or remove the file to re-enroll.");
  std::ifstream file(config_path());
  std::stringstream text;
  text << file.rdbuf();
  EXPECT_EQ(text.str(), "server_url = \"https://other.example\"\n");
}

}  // namespace
}  // namespace vimo
