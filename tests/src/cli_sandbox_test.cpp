// The command line's inputs and warnings that need the simulated Mac: the enrollment code taken
// from standard input, and `install` before enrollment.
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
using testing::ScriptedReply;
using testing::TempDir;
using testing::TestCa;

const fs::path kConfig{kDefaultConfigPath};
const fs::path kKeychain{kSystemKeychainPath};

constexpr const char* kAnswer =
    R"({"device_id":"dev-stdin","device_token":"tok-stdin","heartbeat_interval_secs":30,"fallback_server_urls":[]})";

class CommandLineOnTheMac : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_NE(std::getenv("VIMO_SANDBOX"), nullptr) << "runs inside tests/sandbox/run";
    ASSERT_EQ(::geteuid(), 0u);
    clean();
  }
  void TearDown() override { clean(); }
  static void clean() {
    fs::remove_all(kConfig.parent_path());
    fs::remove(kKeychain);
  }
};

TEST_F(CommandLineOnTheMac, EnrollReadsTheCodeFromStandardInput) {
  TestCa ca = TestCa::create("Stdin Test CA");
  TempDir dir;
  testing::write_file(dir / "ca.pem", ca.cert_pem());
  HttpsTestServer server(ca.issue_server());
  server.respond_with(ScriptedReply{200, kAnswer});
  const std::string secret = "PIPED-CODE-7";
  auto out =
      testing::run_process({testing::agent_binary(), "enroll", "--server", server.base_url() + "/", "--code", "-"},
                           {{"VIMO_EXTRA_CA_CERT", (dir / "ca.pem").string()}}, secret + "\n");
  ASSERT_EQ(out.status, 0) << out.err;
  EXPECT_EQ(out.out, "enrolled as device dev-stdin\nconfig: /Library/Application Support/vimo/agent.toml\n\n");
  ASSERT_EQ(server.requests().size(), 1u);
  EXPECT_NE(server.requests()[0].body.find(R"("code":"PIPED-CODE-7")"), std::string::npos) << server.requests()[0].body;
  // Nothing is prompted on a pipe.
  EXPECT_EQ(out.err.find("Enrollment code"), std::string::npos) << out.err;
}

TEST_F(CommandLineOnTheMac, EnrollWithoutACodeOnStandardInputSendsNothing) {
  TestCa ca = TestCa::create("Stdin Test CA");
  TempDir dir;
  testing::write_file(dir / "ca.pem", ca.cert_pem());
  HttpsTestServer server(ca.issue_server());
  server.respond_with(ScriptedReply{200, kAnswer});
  for (const std::string& input : {std::string(), std::string("\n")}) {
    auto out =
        testing::run_process({testing::agent_binary(), "enroll", "--server", server.base_url() + "/", "--code", "-"},
                             {{"VIMO_EXTRA_CA_CERT", (dir / "ca.pem").string()}}, input);
    EXPECT_EQ(out.status, 1);
    EXPECT_EQ(out.err, "Error: no enrollment code on standard input\n");
  }
  EXPECT_TRUE(server.requests().empty());
  EXPECT_FALSE(fs::exists(kConfig));
}

TEST_F(CommandLineOnTheMac, InstallBeforeEnrollmentWarns) {
  auto out = testing::run_agent({"install"}, {{"VIMO_LOG", "off"}});
  EXPECT_EQ(out.err.rfind("warning: there is no configuration at /Library/Application Support/vimo/agent.toml: "
                          "the service will fail to start until `vimo-agent enroll` writes one (enroll before "
                          "install)\n",
                          0),
            0u)
      << out.err;
  // The install itself goes ahead as before; undo it.
  auto removed = testing::run_agent({"uninstall"}, {{"VIMO_LOG", "off"}});
  (void)removed;
}

}  // namespace
}  // namespace vimo
