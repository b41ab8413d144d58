// `vimo-agent enroll` and `vimo-agent diag` end to end, inside the simulated Mac, as root: a private
// CA made at test time, an HTTPS redeem server on 127.0.0.1, and the executable itself.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "src/config/config_file.h"
#include "src/config/protected_token.h"

#include "tests/support/build_paths.h"
#include "tests/support/https_test_server.h"
#include "tests/support/process.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_tls.h"

namespace vimo {
namespace {

namespace fs = std::filesystem;
using testing::HttpsTestServer;
using testing::ProcessOutcome;
using testing::ScriptedReply;
using testing::TempDir;
using testing::TestCa;

const fs::path kConfig{kDefaultConfigPath};
const fs::path kKeychain{kSystemKeychainPath};
const fs::path kSwVersState{"/var/lib/vimo-standin/sw_vers"};

constexpr const char* kAnswer =
    R"({"device_id":"dev-e2e","device_token":"tok-e2e-secret","heartbeat_interval_secs":30,"fallback_server_urls":["https://fallback.example"]})";

class EnrollOnTheMac : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { ca_ = new TestCa(TestCa::create("Private Test CA")); }
  static void TearDownTestSuite() { delete ca_; }

  void SetUp() override {
    ASSERT_NE(std::getenv("VIMO_SANDBOX"), nullptr) << "runs inside tests/sandbox/run";
    ASSERT_EQ(::geteuid(), 0u);
    clean();
    testing::write_file(dir_ / "ca.pem", ca_->cert_pem());
    server_ = std::make_unique<HttpsTestServer>(ca_->issue_server());
    server_->respond_with(ScriptedReply{200, kAnswer});
  }
  void TearDown() override { clean(); }
  static void clean() {
    fs::remove_all(kConfig.parent_path());
    fs::remove(kKeychain);
    fs::remove(kSwVersState);
  }

  ProcessOutcome enroll(bool with_ca = true, const std::string& code = "ONE-TIME") {
    std::map<std::string, std::optional<std::string>> env{{"VIMO_EXTRA_CA_CERT", std::nullopt}};
    if (with_ca) env["VIMO_EXTRA_CA_CERT"] = (dir_ / "ca.pem").string();
    return testing::run_agent({"enroll", "--server", server_->base_url() + "/", "--code", code}, env);
  }
  std::string url() const { return server_->base_url() + "/api/enrollment/redeem"; }

  static TestCa* ca_;
  TempDir dir_;
  std::unique_ptr<HttpsTestServer> server_;
};
TestCa* EnrollOnTheMac::ca_ = nullptr;

TEST_F(EnrollOnTheMac, EnrollsWithThePrivateCa) {
  auto out = enroll();
  ASSERT_EQ(out.status, 0) << out.err;
  EXPECT_EQ(out.out, "enrolled as device dev-e2e\nconfig: /Library/Application Support/vimo/agent.toml\n\n");
  ASSERT_EQ(server_->requests().size(), 1u);
  EXPECT_NE(server_->requests()[0].body.find(R"("code":"ONE-TIME")"), std::string::npos);
  EXPECT_NE(server_->requests()[0].body.find(R"("os":"macos")"), std::string::npos);

  // The file: mode 0600 in a 0700 directory owned by root, the token replaced by its scheme.
  struct stat st {};
  ASSERT_EQ(::stat(kConfig.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(kConfig.parent_path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_EQ(st.st_uid, 0u);
  const std::string text = testing::read_file(kConfig);
  EXPECT_EQ(text.find("tok-e2e-secret"), std::string::npos);
  EXPECT_NE(text.find("device_token_protected = \"macos-system-keychain-v1\""), std::string::npos) << text;
  EXPECT_NE(text.find("server_url = \"" + server_->base_url() + "/\""), std::string::npos) << text;
  auto loaded = load_agent_config(kConfig);
  ASSERT_TRUE(loaded.ok()) << loaded.error().chain_text();
  EXPECT_EQ(loaded->device_id, "dev-e2e");
  EXPECT_EQ(loaded->fallback_server_urls, std::vector<std::string>{"https://fallback.example"});
  EXPECT_EQ(loaded->support_mode, SupportMode::Persistent);

  // The keychain item: service com.vimo.agent.device-token, account = the device id.
  auto token = read_device_token_from_keychain("dev-e2e", kMacosKeychainScheme);
  ASSERT_TRUE(token.ok()) << token.error().chain_text();
  EXPECT_EQ(token->view(), "tok-e2e-secret");

  // A second enrollment is refused before any traffic.
  auto again = enroll();
  EXPECT_EQ(again.status, 1);
  EXPECT_EQ(again.err,
            "Error: agent is already enrolled at /Library/Application Support/vimo/agent.toml. Use --config to "
            "override or remove the file to re-enroll.\n");
  EXPECT_EQ(server_->requests().size(), 1u);
}

TEST_F(EnrollOnTheMac, WithoutTheCaTheServerIsNotTrusted) {
  auto out = enroll(false);
  EXPECT_EQ(out.status, 1);
  EXPECT_TRUE(out.err.starts_with("Error: POST " + url() + "\n\nCaused by:\n")) << out.err;
  EXPECT_NE(out.err.find("certificate verify failed"), std::string::npos) << out.err;
  EXPECT_TRUE(server_->requests().empty());
  EXPECT_FALSE(fs::exists(kConfig));
  EXPECT_FALSE(fs::exists(kKeychain));
}

TEST_F(EnrollOnTheMac, AnUnauthorizedCodeIsReported) {
  server_->respond_with(ScriptedReply{401, "invalid code"});
  auto out = enroll();
  EXPECT_EQ(out.status, 1);
  EXPECT_EQ(out.err, "Error: enrollment failed: 401 Unauthorized invalid code\n");
  EXPECT_FALSE(fs::exists(kConfig));
}

TEST_F(EnrollOnTheMac, AnOldMacIsRefused) {
  testing::write_file(kSwVersState, "ProductVersion=12.2.1\n");
  auto out = enroll();
  EXPECT_EQ(out.status, 1);
  EXPECT_EQ(out.err,
            "Error: macOS 12.3 or later is required (this Mac is running 12.2.1). Remote desktop needs "
            "ScreenCaptureKit, which macOS 12.3 introduced. Enrollment refused.\n");
  EXPECT_TRUE(server_->requests().empty());
}

// Reads the snapshot with Python's json module and prints what the checks need.
ProcessOutcome diag_through_python(const std::map<std::string, std::optional<std::string>>& env,
                                   const std::vector<std::string>& as_user = {}) {
  std::vector<std::string> argv = as_user;
  argv.push_back(vimo::testing::agent_binary());
  argv.push_back("diag");
  auto diag = testing::run_process(argv, env);
  EXPECT_EQ(diag.status, 0) << diag.err;
  const char* script =
      "import json, sys\n"
      "d = json.load(sys.stdin)\n"
      "assert list(d) == sorted(d), list(d)\n"
      "print(' '.join(d))\n"
      "print(json.dumps(d['config'], sort_keys=True))\n"
      "print(d['config_present'], d['is_elevated'], d['agent_version'], d['build_id'], d['vimo_agent_pids'])\n"
      "print(d['service']['note'])\n"
      "print(d['service_install_path'])\n"
      "print(json.dumps(d['agent_log_tail']))\n";
  return testing::run_process({"/usr/bin/python3", "-c", script}, {}, diag.out);
}

TEST_F(EnrollOnTheMac, DiagShowsTheEnrolledAgent) {
  ASSERT_EQ(enroll().status, 0);
  fs::create_directories("/var/log");
  testing::write_file("/var/log/vimo-agent.log", "first\r\nsecond \"quoted\"\n");
  auto py = diag_through_python({{"USER", "root"}});
  ASSERT_EQ(py.status, 0) << py.err;
  EXPECT_EQ(py.out,
            "agent_log_tail agent_version build_id config config_path config_present hostname is_elevated "
            "os_version service service_install_path vimo_agent_pids\n"
            "{\"agent_version\": \"0.1.0\", \"device_id\": \"dev-e2e\", \"device_token\": \"<redacted>\", "
            "\"server_url\": \"" +
                server_->base_url() +
                "/\"}\n"
                "True True 0.1.0 0.836 []\n"
                "service status is only tracked on Windows\n"
                "C:\\Program Files\\Vimo\\vimo-agent.exe\n"
                "[\"first\", \"second \\\"quoted\\\"\"]\n");
  fs::remove("/var/log/vimo-agent.log");
}

TEST_F(EnrollOnTheMac, DiagWithoutAConfiguration) {
  auto py = diag_through_python({{"USER", "someone"}});
  ASSERT_EQ(py.status, 0) << py.err;
  EXPECT_NE(py.out.find("{\"error\": \"validating agent config parent directory /Library/Application Support/vimo: "),
            std::string::npos)
      << py.out;
  EXPECT_NE(py.out.find("False False 0.1.0 0.836 []"), std::string::npos) << py.out;
  EXPECT_NE(py.out.find("\n[]\n"), std::string::npos) << py.out;  // no service log
}

TEST_F(EnrollOnTheMac, DiagAsAnotherUserCannotSeeTheConfiguration) {
  ASSERT_EQ(enroll().status, 0);
  // The 0700 directory cannot be traversed: the load fails and the file's status cannot be read.
  auto py =
      diag_through_python({{"USER", "root"}}, {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"});
  ASSERT_EQ(py.status, 0) << py.err;
  EXPECT_NE(py.out.find("{\"error\": \""), std::string::npos) << py.out;
  EXPECT_NE(py.out.find("False True 0.1.0 0.836 []"), std::string::npos) << py.out;  // USER alone decides
}

}  // namespace
}  // namespace vimo
