// Storage of agent.toml in temporary directories, as root (the tests run as root here); the
// non-root owner rules run in a child process that gives up root.
#include "src/config/config_file.h"

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <set>

#include <gtest/gtest.h>

#include "src/logging/logging.h"
#include "src/platform/frameworks/keychain_standin.h"

#include "tests/support/config_test_util.h"

namespace vimo {
namespace {

namespace fs = std::filesystem;
namespace standin = frameworks::keychain_standin;
using frameworks::OSStatus;
using testing::mode_of;
using testing::owner_of;
using testing::read_file;
using testing::sample_config;
using testing::write_file_mode;

constexpr uid_t kNobody = 65534;

class ConfigStorage : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(::geteuid(), 0u) << "these tests run as root";
    fs::create_directories(tmp_ / "keychains");
    options_.keychain = tmp_ / "keychains" / "System.keychain";
    dir_ = tmp_ / "vimo";
    path_ = dir_ / "agent.toml";
  }

  std::optional<std::string> keychain_token(const std::string& device_id = "dev-42") {
    auto r = read_device_token_from_keychain(device_id, kMacosKeychainScheme, options_.keychain);
    if (!r.ok()) return std::nullopt;
    return std::string(r->view());
  }

  // Files in the configuration directory other than agent.toml.
  std::set<std::string> leftovers() {
    std::set<std::string> names;
    for (const auto& e : fs::directory_iterator(dir_)) {
      if (e.path().filename() != "agent.toml") names.insert(e.path().filename().string());
    }
    return names;
  }

  void save(const AgentConfig& c) {
    Status s = save_agent_config(c, path_, options_);
    ASSERT_TRUE(s.ok()) << s.error().chain_text();
  }

  testing::KeychainControls controls_;
  testing::TempDir tmp_;
  ConfigStorageOptions options_;
  fs::path dir_;
  fs::path path_;
};

TEST_F(ConfigStorage, SaveThenLoadKeepsTheTokenOutOfTheFile) {
  ::chmod(tmp_.path().c_str(), 0755);
  save(sample_config());
  EXPECT_EQ(mode_of(dir_), 0700u);
  EXPECT_EQ(mode_of(path_), 0600u);
  EXPECT_EQ(owner_of(path_), 0u);
  std::string text = read_file(path_);
  EXPECT_NE(text.find("device_token_protected = \"macos-system-keychain-v1\"\n"), std::string::npos);
  EXPECT_EQ(text.find("tok-secret-1"), std::string::npos);
  EXPECT_EQ(keychain_token(), "tok-secret-1");
  EXPECT_TRUE(leftovers().empty());

  auto loaded = load_agent_config(path_, options_);
  ASSERT_TRUE(loaded.ok()) << loaded.error().chain_text();
  EXPECT_EQ(*loaded, sample_config());
  EXPECT_EQ(read_file(path_), text);  // a protected file is not rewritten
}

TEST_F(ConfigStorage, LoadingFromAMissingDirectoryCreatesNothing) {
  auto r = load_agent_config(path_, options_);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().chain_text(),
            fmt::format("validating agent config parent directory {0}: opening dedicated config directory "
                        "{0}: No such file or directory (os error 2)",
                        dir_.string()));
  EXPECT_FALSE(fs::exists(dir_));
}

TEST_F(ConfigStorage, DedicatedDirectoryAndFileAreRepaired) {
  save(sample_config());
  ::chmod(dir_.c_str(), 0755);
  ::chown(dir_.c_str(), kNobody, kNobody);
  ::chmod(path_.c_str(), 0644);
  ::chown(path_.c_str(), kNobody, kNobody);
  auto r = load_agent_config(path_, options_);
  ASSERT_TRUE(r.ok()) << r.error().chain_text();
  EXPECT_EQ(mode_of(dir_), 0700u);
  EXPECT_EQ(owner_of(dir_), 0u);
  EXPECT_EQ(mode_of(path_), 0600u);
  EXPECT_EQ(owner_of(path_), 0u);
  // Any letter case names the agent's own directory.
  EXPECT_TRUE(is_dedicated_config_dir("/x/VIMO"));
  EXPECT_TRUE(is_dedicated_config_dir("/x/Vimo"));
  EXPECT_FALSE(is_dedicated_config_dir("/x/vimo2"));
  EXPECT_FALSE(is_dedicated_config_dir("/x/vimo/etc"));
}

TEST_F(ConfigStorage, CustomDirectoriesAreCheckedNeverChanged) {
  fs::path custom = tmp_ / "custom";
  fs::create_directories(custom);
  fs::path file = custom / "agent.toml";
  ASSERT_TRUE(save_agent_config(sample_config(), file, options_).ok());
  struct Case {
    mode_t mode;
    uid_t owner;
    std::string error;
  };
  const Case cases[] = {
      {0775, 0, "custom config parent directory is group or world writable"},
      {0757, 0, "custom config parent directory is group or world writable"},
      {0755, kNobody, "custom config parent directory is not owned by root"},
  };
  for (const auto& c : cases) {
    ::chmod(custom.c_str(), c.mode);
    ::chown(custom.c_str(), c.owner, 0);
    auto r = load_agent_config(file, options_);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().chain_text(),
              fmt::format("validating agent config parent directory {}: {}", custom.string(), c.error));
    EXPECT_EQ(mode_of(custom), c.mode);
    EXPECT_EQ(owner_of(custom), c.owner);
    Status s = save_agent_config(sample_config(), file, options_);
    ASSERT_FALSE(s.ok());
    EXPECT_EQ(s.error().chain_text(), fmt::format("securing config dir {}: {}", custom.string(), c.error));
  }
}

TEST_F(ConfigStorage, SymbolicLinksAreRefused) {
  save(sample_config());
  fs::path target = tmp_ / "elsewhere.toml";
  write_file_mode(target, read_file(path_));
  fs::remove(path_);
  fs::create_symlink(target, path_);
  std::string before = read_file(target);

  auto r = load_agent_config(path_, options_);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().chain()[0], fmt::format("reading agent config from {}", path_.string()));
  EXPECT_EQ(r.error().chain()[1], fmt::format("opening agent config at {}", path_.string()));

  AgentConfig changed = sample_config();
  changed.device_token = SecretString("tok-2");
  Status s = save_agent_config(changed, path_, options_);
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().chain()[0], fmt::format("securely writing agent config to {}", path_.string()));
  EXPECT_EQ(s.error().chain()[1], fmt::format("opening agent config at {}", path_.string()));
  EXPECT_TRUE(fs::is_symlink(path_));
  EXPECT_EQ(read_file(target), before);
  EXPECT_EQ(keychain_token(), "tok-secret-1");
  EXPECT_TRUE(leftovers().empty());

  // A directory that is a link is refused too.
  fs::path link_dir = tmp_ / "link" / "vimo";
  fs::create_directories(link_dir.parent_path());
  fs::create_symlink(dir_, link_dir);
  auto via_link = load_agent_config(link_dir / "agent.toml", options_);
  ASSERT_FALSE(via_link.ok());
  EXPECT_EQ(via_link.error().chain()[1], fmt::format("opening dedicated config directory {}", link_dir.string()));
}

TEST_F(ConfigStorage, PlaintextTokenIsMigratedByTheFirstLoad) {
  fs::create_directories(dir_);
  write_file_mode(path_,
                  "server_url = 'wss://rmm.example.test/ws'\ndevice_id = 'dev-42'\ndevice_token = 'plain-tok'\n"
                  "agent_version = '0.1.0'\n# a comment\nextra = 1\n");
  auto r = load_agent_config(path_, options_);
  ASSERT_TRUE(r.ok()) << r.error().chain_text();
  EXPECT_EQ(r->device_token.view(), "plain-tok");
  std::string text = read_file(path_);
  EXPECT_EQ(text.find("plain-tok"), std::string::npos);
  EXPECT_EQ(text.find("extra"), std::string::npos);
  EXPECT_EQ(text.find("comment"), std::string::npos);
  EXPECT_NE(text.find("device_token_protected = \"macos-system-keychain-v1\""), std::string::npos);
  EXPECT_EQ(keychain_token(), "plain-tok");

  // A failed migration fails the load and keeps the plaintext file.
  fs::path other = tmp_ / "second" / "vimo" / "agent.toml";
  fs::create_directories(other.parent_path());
  std::string plain = "server_url = 's'\ndevice_id = 'dev-7'\ndevice_token = 't7'\nagent_version = '1'\n";
  write_file_mode(other, plain);
  standin::fail_call(standin::Call::Add, frameworks::errSecWrPerm);
  auto failed = load_agent_config(other, options_);
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().chain()[0], "migrating plaintext device token to protected storage");
  EXPECT_EQ(failed.error().chain()[1], "protecting device token");
  EXPECT_EQ(read_file(other), plain);
}

TEST_F(ConfigStorage, LoadFailures) {
  fs::create_directories(dir_);
  struct Case {
    std::string text;
    std::vector<std::string> chain_start;
  };
  const std::string base = "server_url = 's'\nagent_version = '1'\n";
  const Case cases[] = {
      {base + "device_token = 't'\n", {"agent config is missing device_id"}},
      {base + "device_id = 1\ndevice_token = 't'\n", {"agent config is missing device_id"}},
      {base + "device_id = 'd'\ndevice_token = 't'\ndevice_token_protected = 'macos-system-keychain-v1'\n",
       {"agent config contains both plaintext and protected device tokens"}},
      {base + "device_id = 'd'\ndevice_token_protected = 1\n", {"protected device token must be a string"}},
      {base + "device_id = 'd'\ndevice_token_protected = 'macos-system-keychain-v2'\n",
       {"unprotecting device token", "unsupported macOS token protection format"}},
      {base + "device_id = 'd'\ndevice_token_protected = 'macos-system-keychain-v1'\n",
       {"unprotecting device token", "reading device token from System keychain"}},
      {base + "device_id = 'd'\ndevice_token = 't'\nsupport_mode = 'Persistent'\n",
       {"decoding agent config",
        "unknown variant `Persistent`, expected `persistent` or `ad_hoc` for key `support_mode`"}},
      {"server_url = \n", {"parsing agent config"}},
  };
  for (const auto& c : cases) {
    write_file_mode(path_, c.text);
    standin::reset();
    auto r = load_agent_config(path_, options_);
    ASSERT_FALSE(r.ok()) << c.text;
    auto chain = r.error().chain();
    for (std::size_t i = 0; i < c.chain_start.size(); ++i) EXPECT_EQ(chain.at(i), c.chain_start[i]) << c.text;
    if (c.chain_start[0] != "unprotecting device token") {
      EXPECT_EQ(standin::call_count(standin::Call::Open), 0u) << c.text;
    }
    EXPECT_EQ(read_file(path_), c.text);
  }
  write_file_mode(path_, "a = '\xff'\n");
  auto bad = load_agent_config(path_, options_);
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().chain_text(),
            fmt::format("reading agent config from {}: stream did not contain valid UTF-8", path_.string()));
}

// Each step of a save that fails leaves the old file and the keychain's earlier token, and no
// temporary file; a failure after the rename keeps the new file with its new token.
TEST_F(ConfigStorage, InjectedFailureAtEachStepLeavesFileAndKeychainConsistent) {
  save(sample_config());
  const std::string old_text = read_file(path_);
  struct Case {
    SaveStep step;
    bool replaced;
    std::string outer;
  };
  const Case cases[] = {
      {SaveStep::CreateDir, false, fmt::format("creating config dir {}", dir_.string())},
      {SaveStep::CreateTemp, false, fmt::format("securely writing agent config to {}", path_.string())},
      {SaveStep::WriteTemp, false, fmt::format("securely writing agent config to {}", path_.string())},
      {SaveStep::SyncTemp, false, fmt::format("securely writing agent config to {}", path_.string())},
      {SaveStep::CheckTemp, false, fmt::format("securely writing agent config to {}", path_.string())},
      {SaveStep::CheckExisting, false, fmt::format("securely writing agent config to {}", path_.string())},
      {SaveStep::Rename, false, fmt::format("securely writing agent config to {}", path_.string())},
      {SaveStep::CheckFinal, true, fmt::format("securely writing agent config to {}", path_.string())},
  };
  int round = 0;
  for (const auto& c : cases) {
    AgentConfig next = sample_config();
    next.device_token = SecretString(fmt::format("tok-round-{}", ++round));
    next.fallback_server_urls = {"wss://fallback.example.test"};
    std::string expected_before = read_file(path_);
    std::string token_before = *keychain_token();
    ConfigStorageOptions failing = options_;
    failing.fault = [&](SaveStep s) {
      return s == c.step ? std::make_error_code(std::errc::io_error) : std::error_code();
    };
    Status s = save_agent_config(next, path_, failing);
    ASSERT_FALSE(s.ok()) << static_cast<int>(c.step);
    EXPECT_EQ(s.error().chain()[0], c.outer);
    if (c.step == SaveStep::Rename) {
      std::string replacing = s.error().chain()[1];
      EXPECT_EQ(replacing.rfind(fmt::format("atomically replacing agent config at {} from {}/.agent.toml.",
                                            path_.string(), dir_.string()),
                                0),
                0u)
          << replacing;
    }
    if (c.replaced) {
      EXPECT_NE(read_file(path_).find("wss://fallback.example.test"), std::string::npos);
      EXPECT_EQ(keychain_token(), next.device_token.view());
    } else {
      EXPECT_EQ(read_file(path_), expected_before) << static_cast<int>(c.step);
      EXPECT_EQ(keychain_token(), token_before) << static_cast<int>(c.step);
    }
    EXPECT_TRUE(leftovers().empty()) << static_cast<int>(c.step);
  }
  EXPECT_NE(old_text, read_file(path_));

  // The directory flush is best effort.
  ConfigStorageOptions no_sync = options_;
  no_sync.fault = [](SaveStep s) {
    return s == SaveStep::SyncDir ? std::make_error_code(std::errc::io_error) : std::error_code();
  };
  EXPECT_TRUE(save_agent_config(sample_config(), path_, no_sync).ok());
}

TEST_F(ConfigStorage, KeychainFailuresDuringASave) {
  save(sample_config());
  const std::string text = read_file(path_);
  AgentConfig next = sample_config();
  next.device_token = SecretString("tok-next");

  standin::fail_call(standin::Call::Modify, frameworks::errSecWrPerm);
  Status store = save_agent_config(next, path_, options_);
  ASSERT_FALSE(store.ok());
  EXPECT_EQ(store.error().chain()[0], "protecting device token");
  EXPECT_EQ(store.error().chain()[1], "storing device token in System keychain");
  EXPECT_EQ(read_file(path_), text);
  EXPECT_EQ(keychain_token(), "tok-secret-1");

  // The rename fails and so does the rollback: both are reported; the keychain keeps the value that
  // the failed rollback left, the file stays as it was.
  ConfigStorageOptions failing = options_;
  failing.fault = [](SaveStep s) {
    return s == SaveStep::Rename ? std::make_error_code(std::errc::io_error) : std::error_code();
  };
  standin::fail_call(standin::Call::Modify, frameworks::errSecWrPerm, 1);
  Status both = save_agent_config(next, path_, failing);
  ASSERT_FALSE(both.ok());
  std::string first = both.error().chain()[0];
  EXPECT_EQ(first.rfind("rollback after failed protected config save also failed: restoring previous device "
                        "token in System keychain: ",
                        0),
            0u)
      << first;
  EXPECT_EQ(both.error().chain()[1], fmt::format("securely writing agent config to {}", path_.string()));
  EXPECT_EQ(read_file(path_), text);
  EXPECT_TRUE(leftovers().empty());
}

TEST_F(ConfigStorage, EachSaveUsesAFreshTemporaryName) {
  save(sample_config());
  std::vector<std::string> names;
  ConfigStorageOptions watching = options_;
  watching.fault = [&](SaveStep s) {
    if (s == SaveStep::CheckTemp) {
      for (const auto& n : leftovers()) names.push_back(n);
    }
    return std::error_code();
  };
  ASSERT_TRUE(save_agent_config(sample_config(), path_, watching).ok());
  ASSERT_TRUE(save_agent_config(sample_config(), path_, watching).ok());
  ASSERT_EQ(names.size(), 2u);
  EXPECT_NE(names[0], names[1]);
  for (const auto& n : names) {
    EXPECT_EQ(n.size(), std::string(".agent.toml.").size() + 16 + 4) << n;
    EXPECT_EQ(n.rfind(".agent.toml.", 0), 0u);
    EXPECT_EQ(n.substr(n.size() - 4), ".tmp");
  }
  EXPECT_TRUE(leftovers().empty());
}

TEST_F(ConfigStorage, PathsThatCannotBeUsed) {
  std::string with_nul = (dir_ / "agent.toml").string();
  with_nul.insert(with_nul.size() - 4, 1, '\0');
  auto r = load_agent_config(fs::path(with_nul), options_);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().chain_text(), "file name contained an unexpected NUL byte");
  EXPECT_FALSE(save_agent_config(sample_config(), dir_ / "", options_).ok());
}

// Without root the owner must be the effective user.
TEST_F(ConfigStorage, NonRootOwnerRules) {
  fs::path custom = tmp_ / "custom";
  fs::create_directories(custom);
  ::chmod(tmp_.path().c_str(), 0755);
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    if (::setresuid(kNobody, kNobody, kNobody) != 0) ::_exit(10);
    auto r = load_agent_config(custom / "agent.toml", options_);
    if (r.ok()) ::_exit(11);
    auto text = r.error().chain()[1];
    ::_exit(text == "custom config parent directory is not owned by the effective user" ? 0 : 12);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST_F(ConfigStorage, ConfiguredLogFilterIsNoneOnAnyFailure) {
  EXPECT_EQ(configured_log_filter(tmp_ / "nowhere" / "agent.toml"), std::nullopt);
}

}  // namespace
}  // namespace vimo
