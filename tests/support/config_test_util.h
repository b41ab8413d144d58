// Temporary directories and sample records for the configuration and keychain tests.
#pragma once

#include <sys/stat.h>

#include <filesystem>
#include <string>

#include "src/config/config.h"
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

}  // namespace vimo::testing
