// Shared by the tests of the session-control commands and the dispatcher: an agent.toml in a
// temporary directory with its own keychain, and the service core's log lines without time.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "src/config/config_file.h"
#include "src/logging/logging.h"

#include "tests/support/config_test_util.h"

namespace vimo::testing {

// The captured lines without their time stamps: "INFO message k=v".
inline std::vector<std::string> events(const log::CapturedLog& log) {
  std::vector<std::string> out;
  for (const auto& line : log.lines()) {
    auto at = line.find("Z ");
    std::string rest = at == std::string::npos ? line : line.substr(at + 2);
    rest.erase(0, rest.find_first_not_of(' '));
    out.push_back(rest);
  }
  return out;
}

// <tmp>/vimo/agent.toml, with the keychain at <tmp>/keychains/System.keychain.
struct TempConfigStore {
  TempConfigStore() {
    std::filesystem::create_directories(dir / "keychains");
    storage.keychain = dir / "keychains" / "System.keychain";
  }
  KeychainControls controls;
  TempDir dir;
  ConfigStorageOptions storage;
  std::filesystem::path path = dir / "vimo" / "agent.toml";
};

}  // namespace vimo::testing
