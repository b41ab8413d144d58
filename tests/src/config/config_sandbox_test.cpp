// The configuration and the device token at their macOS paths, inside the simulated Mac, as root.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "src/config/config_file.h"
#include "src/platform/frameworks/keychain_standin.h"

#include "tests/support/config_test_util.h"

namespace vimo {
namespace {

namespace fs = std::filesystem;
namespace standin = frameworks::keychain_standin;
using testing::mode_of;
using testing::owner_of;
using testing::read_file;
using testing::sample_config;

const fs::path kConfig{kDefaultConfigPath};
const fs::path kDir = kConfig.parent_path();
const fs::path kKeychain{kSystemKeychainPath};

class MacConfig : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_NE(std::getenv("VIMO_SANDBOX"), nullptr) << "runs inside tests/sandbox/run";
    ASSERT_EQ(::geteuid(), 0u);
    fs::remove_all(kDir);
    fs::remove(kKeychain);
  }
  void TearDown() override {
    fs::remove_all(kDir);
    fs::remove(kKeychain);
  }
  std::optional<std::string> token() {
    auto r = read_device_token_from_keychain("dev-42", kMacosKeychainScheme);
    if (!r.ok()) return std::nullopt;
    return std::string(r->view());
  }
  std::vector<std::string> dir_entries() {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(kDir)) names.push_back(e.path().filename().string());
    return names;
  }
  testing::KeychainControls controls_;
};

TEST_F(MacConfig, FirstSaveCreatesTheDirectoryAndTheKeychainItem) {
  AgentConfig c = sample_config();
  c.log_filter = "debug";
  Status s = save_agent_config(c, kConfig);
  ASSERT_TRUE(s.ok()) << s.error().chain_text();
  EXPECT_EQ(mode_of(kDir), 0700u);
  EXPECT_EQ(owner_of(kDir), 0u);
  EXPECT_EQ(mode_of(kConfig), 0600u);
  EXPECT_EQ(mode_of(kKeychain), 0600u);
  EXPECT_NE(read_file(kKeychain).find(
                R"({"kind":"generic_password","service":"com.vimo.agent.device-token","account":"dev-42",)"),
            std::string::npos);
  EXPECT_EQ(read_file(kConfig).find("tok-secret-1"), std::string::npos);
  auto loaded = load_agent_config(kConfig);
  ASSERT_TRUE(loaded.ok()) << loaded.error().chain_text();
  EXPECT_EQ(*loaded, c);
  EXPECT_EQ(configured_log_filter(kConfig), "debug");

  ASSERT_TRUE(delete_device_token_from_keychain("dev-42").ok());
  EXPECT_EQ(token(), std::nullopt);
  auto without = load_agent_config(kConfig);
  ASSERT_FALSE(without.ok());
  EXPECT_EQ(without.error().chain()[0], "unprotecting device token");
}

TEST_F(MacConfig, ModesAndOwnersAreRepairedAndUnsafeDirectoriesRefused) {
  ASSERT_TRUE(save_agent_config(sample_config(), kConfig).ok());
  ::chmod(kDir.c_str(), 0777);
  ::chown(kDir.c_str(), 65534, 65534);
  ::chmod(kConfig.c_str(), 0666);
  ::chown(kConfig.c_str(), 65534, 65534);
  auto loaded = load_agent_config(kConfig);
  ASSERT_TRUE(loaded.ok()) << loaded.error().chain_text();
  EXPECT_EQ(mode_of(kDir), 0700u);
  EXPECT_EQ(owner_of(kDir), 0u);
  EXPECT_EQ(mode_of(kConfig), 0600u);
  EXPECT_EQ(owner_of(kConfig), 0u);

  // A configuration in another directory that others can write is refused, and left as it is.
  fs::path custom = "/Library/Application Support/other";
  fs::create_directories(custom);
  ::chmod(custom.c_str(), 0777);
  Status s = save_agent_config(sample_config(), custom / "agent.toml");
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().chain_text(), fmt::format("securing config dir {}: custom config parent directory is "
                                                "group or world writable",
                                                custom.string()));
  EXPECT_EQ(mode_of(custom), 0777u);
  EXPECT_FALSE(fs::exists(custom / "agent.toml"));
  fs::remove_all(custom);
}

TEST_F(MacConfig, PlaintextTokenMovesIntoTheSystemKeychain) {
  fs::create_directories(kDir);
  testing::write_file_mode(kConfig,
                           "agent_version = '0.1.0'\ndevice_id = 'dev-42'\ndevice_token = 'plain'\n"
                           "server_url = 'wss://rmm.example.test/ws'\n",
                           0644);
  auto loaded = load_agent_config(kConfig);
  ASSERT_TRUE(loaded.ok()) << loaded.error().chain_text();
  EXPECT_EQ(loaded->device_token.view(), "plain");
  EXPECT_EQ(token(), "plain");
  std::string text = read_file(kConfig);
  EXPECT_EQ(text.find("plain"), std::string::npos);
  EXPECT_NE(text.find("device_token_protected = \"macos-system-keychain-v1\""), std::string::npos);
  EXPECT_EQ(mode_of(kDir), 0700u);
}

// A failure at any step of a save leaves a file that names a token the keychain holds.
TEST_F(MacConfig, AFailureAtEachStepLeavesFileAndKeychainConsistent) {
  ASSERT_TRUE(save_agent_config(sample_config(), kConfig).ok());
  struct Case {
    std::optional<SaveStep> step;
    std::optional<standin::Call> call{};
    int skip = 0;
  };
  const Case cases[] = {
      {SaveStep::CreateTemp},
      {SaveStep::WriteTemp},
      {SaveStep::SyncTemp},
      {SaveStep::CheckTemp},
      {SaveStep::CheckExisting},
      {SaveStep::Rename},
      {SaveStep::CheckFinal},
      {SaveStep::SyncDir},
      {std::nullopt, standin::Call::SetUserInteractionAllowed},
      {std::nullopt, standin::Call::Open},
      {std::nullopt, standin::Call::Find},
      {std::nullopt, standin::Call::Find, 1},
      {std::nullopt, standin::Call::Modify},
      // The rename fails and the rollback's own write fails too.
      {SaveStep::Rename, standin::Call::Modify, 1},
  };
  int round = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(round);
    AgentConfig next = sample_config();
    next.device_token = SecretString(fmt::format("tok-{}", ++round));
    ConfigStorageOptions options;
    if (c.step) {
      options.fault = [step = *c.step](SaveStep s) {
        return s == step ? std::make_error_code(std::errc::io_error) : std::error_code();
      };
    }
    if (c.call) standin::fail_call(*c.call, frameworks::errSecWrPerm, c.skip);
    std::string before = read_file(kConfig);
    static_cast<void>(save_agent_config(next, kConfig, options));
    standin::reset();

    // Whatever happened, the file on disk loads with a token from the keychain.
    auto loaded = load_agent_config(kConfig);
    ASSERT_TRUE(loaded.ok()) << loaded.error().chain_text();
    EXPECT_EQ(loaded->device_token.view(), *token());
    if (read_file(kConfig) == before && c.step != SaveStep::SyncDir && c.step != SaveStep::CheckFinal &&
        !(c.step == SaveStep::Rename && c.call)) {
      EXPECT_NE(*token(), next.device_token.view());
    }
    EXPECT_EQ(dir_entries(), std::vector<std::string>{"agent.toml"});
  }
}

}  // namespace
}  // namespace vimo
