#include "src/config/diag.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "src/config/config.h"
#include "src/platform/frameworks/sysctl_standin.h"
#include "src/platform/host_info.h"

#include "tests/support/scoped_env.h"
#include "tests/support/temp_dir.h"

namespace vimo {
namespace {

using testing::ScopedEnv;
using testing::TempDir;
using testing::write_file;

TEST(Diag, LastLinesOfTheLog) {
  struct Case {
    std::string text;
    std::vector<std::string> want;
  };
  std::string sixty;
  std::vector<std::string> last_fifty;
  for (int i = 0; i < 60; ++i) {
    sixty += "line " + std::to_string(i) + "\n";
    if (i >= 10) last_fifty.push_back("line " + std::to_string(i));
  }
  const Case cases[] = {
      {"a\nb\nc", {"a", "b", "c"}}, {"a\nb\nc\n", {"a", "b", "c"}}, {"a\r\nb\r\n", {"a", "b"}},
      {"a\rb\n", {"a\rb"}},         {"\n\nx\n", {"", "", "x"}},     {"", {}},
      {sixty, last_fifty},
  };
  for (const auto& c : cases) EXPECT_EQ(last_lines(c.text, 50), c.want) << c.text;
}

class DiagSnapshot : public ::testing::Test {
 protected:
  void SetUp() override {
    std::filesystem::create_directories(dir_ / "standin" / "sysctl");
    write_file(dir_ / "standin" / "sysctl" / "kern.osproductversion", "14.5");
    std::filesystem::create_directories(dir_ / "vimo");
    ::chmod((dir_ / "vimo").c_str(), 0700);
    sources_.config_path = dir_ / "vimo" / "agent.toml";
    sources_.service_log = dir_ / "vimo-agent.log";
    sources_.storage.keychain = dir_ / "System.keychain";
  }

  std::string snapshot() {
    auto text = diag_snapshot(sources_);
    EXPECT_TRUE(text.ok());
    return text.ok() ? *text : "";
  }

  TempDir dir_;
  frameworks::sysctl_standin::ScopedDirectory standin_{dir_ / "standin"};
  DiagSources sources_;
};

TEST_F(DiagSnapshot, ShowsTheLoadedConfigurationWithTheTokenHidden) {
  AgentConfig config;
  config.server_url = "https://rmm.example/";
  config.device_id = "dev-7";
  config.device_token = SecretString("tok-must-not-show");
  config.agent_version = "0.0.9";
  ASSERT_TRUE(save_agent_config(config, sources_.config_path, sources_.storage).ok());
  write_file(sources_.service_log, "one\ttab\ntwo \"q\" \\\x01\n");
  ScopedEnv user("USER", "root");
  const std::string host = host_name_bytes().value_or("unknown");
  EXPECT_EQ(snapshot(),
            "{\n"
            "  \"agent_log_tail\": [\n"
            "    \"one\\ttab\",\n"
            "    \"two \\\"q\\\" \\\\\\u0001\"\n"
            "  ],\n"
            "  \"agent_version\": \"0.1.0\",\n"
            "  \"build_id\": \"0.836\",\n"
            "  \"config\": {\n"
            "    \"agent_version\": \"0.0.9\",\n"
            "    \"device_id\": \"dev-7\",\n"
            "    \"device_token\": \"<redacted>\",\n"
            "    \"server_url\": \"https://rmm.example/\"\n"
            "  },\n"
            "  \"config_path\": \"" +
                sources_.config_path.string() +
                "\",\n"
                "  \"config_present\": true,\n"
                "  \"hostname\": \"" +
                host +
                "\",\n"
                "  \"is_elevated\": true,\n"
                "  \"os_version\": \"14.5\",\n"
                "  \"service\": {\n"
                "    \"note\": \"service status is only tracked on Windows\"\n"
                "  },\n"
                "  \"service_install_path\": \"C:\\\\Program Files\\\\Vimo\\\\vimo-agent.exe\",\n"
                "  \"vimo_agent_pids\": []\n"
                "}");
}

TEST_F(DiagSnapshot, EachBrokenSourceShowsInItsOwnMember) {
  write_file(sources_.service_log, "fine\nbad \xFF byte\n");
  write_file(dir_ / "standin" / "sysctl" / "kern.osproductversion", "");
  ScopedEnv user("USER", "admin");
  std::string text = snapshot();
  EXPECT_NE(text.find("  \"agent_log_tail\": [],\n"), std::string::npos) << text;
  EXPECT_NE(text.find("  \"config_present\": false,\n"), std::string::npos) << text;
  EXPECT_NE(text.find("  \"config\": {\n    \"error\": \"reading agent config from "), std::string::npos) << text;
  EXPECT_NE(text.find("  \"is_elevated\": false,\n"), std::string::npos) << text;
  EXPECT_NE(text.find("  \"os_version\": \"unknown\",\n"), std::string::npos) << text;

  // A file that does not load but is there.
  write_file(sources_.config_path, "not toml [");
  ::chmod(sources_.config_path.c_str(), 0600);
  ScopedEnv unset("USER", std::nullopt);
  text = snapshot();
  EXPECT_NE(text.find("  \"config_present\": true,\n"), std::string::npos) << text;
  EXPECT_NE(text.find("    \"error\": \"parsing agent config"), std::string::npos) << text;
  EXPECT_NE(text.find("  \"is_elevated\": false,\n"), std::string::npos) << text;
}

}  // namespace
}  // namespace vimo
