// The temporary directory of the running account: where the agent writes files that live only
// until a job has run (the restart watchdog's script, downloaded packages).
#pragma once

#include <filesystem>
#include <optional>

namespace vimo::platform {

// The per-user temporary directory the system reports for the running account (on a Mac the value
// of _CS_DARWIN_USER_TEMP_DIR); none when the system has no such directory, as on this host.
std::optional<std::filesystem::path> user_temp_dir();

// TMPDIR when it is set and not empty, else `user_temp_dir()`, else "/tmp". Read anew at every call.
std::filesystem::path temporary_directory();

}  // namespace vimo::platform
