// Temporary directories and sample records for the configuration and keychain tests.
#pragma once

#include <sys/stat.h>

#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "src/config/config.h"
#include "src/config/config_file.h"
#include "src/platform/frameworks/keychain_standin.h"

#include "tests/support/temp_dir.h"

namespace vimo::testing {

// Writes `text` and sets `mode`.
inline void write_file_mode(const std::filesystem::path& path, const std::string& text, mode_t mode = 0600) {
  write_file(path, text);
  ::chmod(path.c_str(), mode);
}

inline mode_t mode_of(const std::filesystem::path& path) {
  struct stat st {};
  ::lstat(path.c_str(), &st);
  return st.st_mode & 07777;
}

inline uid_t owner_of(const std::filesystem::path& path) {
  struct stat st {};
  ::lstat(path.c_str(), &st);
  return st.st_uid;
}

inline AgentConfig sample_config() {
  AgentConfig c;
  c.server_url = "wss://rmm.example.test/ws";
  c.device_id = "dev-42";
  c.device_token = SecretString("tok-secret-1");
  c.agent_version = "0.1.0";
  return c;
}

// Resets the keychain stand-in's controls around each test.
struct KeychainControls {
  KeychainControls() { frameworks::keychain_standin::reset(); }
  ~KeychainControls() { frameworks::keychain_standin::reset(); }
};

// Saves the service's configuration at its default path, as enrollment leaves it for `server_url`
// (agent version 0.1.0); false, with the error as a test failure, when it cannot.
inline bool save_service_config(const std::string& server_url, const std::string& device_id, const std::string& token) {
  AgentConfig config;
  config.server_url = server_url;
  config.device_id = device_id;
  config.device_token = SecretString(token);
  config.agent_version = "0.1.0";
  Status saved = save_agent_config(config, std::filesystem::path(kDefaultConfigPath));
  if (!saved.ok()) ADD_FAILURE() << saved.error().chain_text();
  return saved.ok();
}

}  // namespace vimo::testing
