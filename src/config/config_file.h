// Storage of the configuration record in `agent.toml`, so that only root can read or change it and
// the device token never lies in the file.
//
// Every load and save checks the configuration directory and the file; the agent's own ("dedicated")
// directory and its file are first set back to modes 0700 and 0600 and, running as root, to owner
// root. A save stores the device token in the System keychain, writes a private temporary file
// beside the configuration, flushes it, renames it over the old file and flushes the directory; a
// failure before the rename puts the keychain back as it was. After the directory check every step
// works relative to the checked directory's descriptor, so a directory swapped in meanwhile is never
// written to. A file that still holds a plaintext token is migrated by its first load.
#pragma once

#include <cstddef>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include "src/base/error.h"
#include "src/config/config.h"
#include "src/config/protected_token.h"

namespace vimo {

inline constexpr std::string_view kDefaultConfigPath = "/Library/Application Support/vimo/agent.toml";
// The largest agent.toml that is read; a larger one is refused.
inline constexpr std::size_t kMaxAgentConfigBytes = 1 << 20;

// The steps of a save that a test can make fail.
enum class SaveStep {
  CreateDir,
  CreateTemp,
  WriteTemp,
  SyncTemp,
  CheckTemp,
  CheckExisting,
  Rename,
  SyncDir,
  CheckFinal,
};

// Where the storage finds the keychain, and test controls.
struct ConfigStorageOptions {
  std::filesystem::path keychain = std::filesystem::path(kSystemKeychainPath);
  // Test control: called before each step of a save; a non-zero code makes the step fail with it.
  std::function<std::error_code(SaveStep)> fault;
  // False: a save never replaces a file that is already at the path (enrollment); it fails with
  // the code std::errc::file_exists instead, and the keychain is rolled back.
  bool replace_existing = true;
};

// The record with its device token from the keychain; migrates a plaintext token.
Result<AgentConfig> load_agent_config(const std::filesystem::path& path, const ConfigStorageOptions& options = {});
// Writes the record (with its plaintext token) atomically; the token goes to the keychain.
Status save_agent_config(const AgentConfig& config, const std::filesystem::path& path,
                         const ConfigStorageOptions& options = {});

// The file text of a record: its table with `device_token` replaced by `device_token_protected`
// holding `scheme`, in the file's layout.
Result<std::string> render_protected_config(const AgentConfig& config, std::string_view scheme);

// Whether the directory is the agent's own: its last component is "vimo" in any letter case.
bool is_dedicated_config_dir(const std::filesystem::path& dir);

// Repairs (mode 0600, owner root when root) and verifies an open configuration file.
Status check_agent_config_file(int fd);

// The `log_filter` of the configuration at `config`, read only to choose the log filter of `run`;
// any failure gives none, silently.
std::optional<std::string> configured_log_filter(const std::filesystem::path& config);

}  // namespace vimo
