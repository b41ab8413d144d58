// Temporary directories and sample records for the configuration and keychain tests.
#pragma once

#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "src/config.h"
#include "src/platform/frameworks/keychain_standin.h"

namespace vimo::testing {

class TempDir {
 public:
  TempDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "vimo-config-XXXXXX").string();
    path_ = ::mkdtemp(tmpl.data());
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

 private:
  std::filesystem::path path_;
};

inline std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

inline void write_file(const std::filesystem::path& path, const std::string& text, mode_t mode = 0600) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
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
