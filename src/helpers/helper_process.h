// The start of a remote helper in the console user's graphical session: its one-time token and
// the launch through launchctl and sudo as that user.
//
// The token never appears on the helper's command line (where every user could read it): the
// command line carries "-" as its value and the token line waits in the helper's standard input.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/thread_pool.hpp>

#include "shared/base/secret_string.h"
#include "src/base/error.h"
#include "src/base/runtime.h"
#include "src/platform/console_user.h"
#include "src/remote_desktop/helper_process_handle.h"

namespace vimo::helpers {

inline constexpr std::string_view kRemoteHelperLogTarget = "vimo_agent::remote_helper";

// 64 lower-case hexadecimal digits: two random version-4 UUIDs without hyphens, one after the
// other. The secure random source's error when it cannot supply the bytes.
Result<SecretString> helper_auth_token();

// Where and how a helper is launched. The defaults are the Mac's; tests replace them.
struct HelperLaunchOptions {
  std::filesystem::path launchctl = "/bin/launchctl";
  std::filesystem::path sudo = "/usr/bin/sudo";
  // The helpers' shared output file.
  std::filesystem::path log_path = "/tmp/vimo-helper.log";
  // The program the helper runs; none: the running executable.
  std::optional<std::filesystem::path> executable;
  // Who is at the console (none: nobody who can host a helper).
  std::function<std::optional<platform::ConsoleUser>()> console_user = [] { return platform::find_console_user(); };
};

// The launcher's 13 arguments: asuser UID sudo -u NAME EXE remote-helper --connect 127.0.0.1:PORT
// --device-id ID --token -.
std::vector<std::string> helper_launch_arguments(const platform::ConsoleUser& user, const std::string& executable,
                                                 const std::string& device_id, std::uint16_t port,
                                                 const std::filesystem::path& sudo = "/usr/bin/sudo");

// The output file opened for one of the helper's streams: never through a link, created 0600,
// used only when it is a regular file with one link owned by root or `console_uid`; otherwise
// the null device. -1 when not even that opens.
int open_helper_output(const std::filesystem::path& path, std::uint32_t console_uid);

// Blocking: starts the launcher as the leader of a new session, the token line in its standard
// input, and returns as soon as it runs (without waiting for the helper).
Result<std::unique_ptr<HelperProcessHandle>> spawn_macos_remote_helper(const std::string& device_id,
                                                                       const SecretString& token, std::uint16_t port,
                                                                       const HelperLaunchOptions& options = {});

// The same on the blocking pool; a job that threw is "helper process spawn task panicked".
Task<Result<std::unique_ptr<HelperProcessHandle>>> join_helper_spawn(
    boost::asio::thread_pool& pool, std::string device_id, SecretString token, std::uint16_t port,
    std::shared_ptr<const HelperLaunchOptions> options);

}  // namespace vimo::helpers
