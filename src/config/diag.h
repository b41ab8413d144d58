// The diagnostic snapshot (`diag`): one pretty JSON object, keys in byte order at every level, telling
// how the agent stands on this machine: version and build, whether the configuration loads and
// the identity it holds (the device token hidden), host name, macOS version, whether the command
// was started as root (as USER tells it), and the tail of the service log (its last lines, read
// from the end of a regular file; a log that is a link or not a regular file is not read, and
// "agent_log_error" says why). It only reads; a broken source shows in its own member and never
// hides the others.
#pragma once

#include <filesystem>
#include <string>

#include "src/base/error.h"
#include "src/config/config_file.h"
#include "src/logging/log_paths.h"

namespace vimo {

// Where the snapshot looks; the defaults are the Mac's own paths.
struct DiagSources {
  std::filesystem::path config_path = std::filesystem::path(kDefaultConfigPath);
  std::filesystem::path service_log = kServiceLogPath;
  ConfigStorageOptions storage;
};

// The last `count` lines of `text` in order: split at line feeds, a carriage return before one
// dropped, no empty line after a final line feed.
std::vector<std::string> last_lines(std::string_view text, std::size_t count);

// The snapshot's text, without the final line feed.
Result<std::string> diag_snapshot(const DiagSources& sources = {});

// The body of `diag`: the diagnostic snapshot on standard output.
Status run_diag();

}  // namespace vimo
