// The per-user desktop helper and the service's side of it.
//
// The helper (`macos-desktop-helper`) runs as the user at the console and answers the root
// service's questions about that user's session over the unix socket /tmp/vimo-macos-helper.sock:
// one HelperRequest line in, one HelperResponse line out, connections served one after the other,
// only to root. The service starts it as the console user, connects only to a peer running as that
// user, and asks it for the privacy grants (the capability probe).
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_set>

#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/thread_pool.hpp>

#include "shared/messages/helper_messages.h"
#include "shared/records/remote_desktop.h"
#include "src/base/error.h"
#include "src/base/runtime.h"
#include "src/platform/console_user.h"
#include "src/remote_desktop/desktop_helpers.h"

namespace vimo::macos_helper {

inline constexpr const char* kSocketPath = "/tmp/vimo-macos-helper.sock";
inline constexpr const char* kSubcommand = "macos-desktop-helper";

// ---- the helper ------------------------------------------------------------------------------

// What the helper's requests reach in the user's session.
struct HelperServices {
  std::function<PermissionState()> permissions;
  std::function<Status(std::string_view)> clipboard_set;
  // The text, or none when the clipboard tool gave none; an error when it could not be run.
  std::function<Result<std::optional<std::string>>()> clipboard_get;
};

// The session's grants: Screen Recording, Accessibility (also reported as Input Monitoring) and
// the displays ScreenCaptureKit offers. Blocks while the checks run.
PermissionState query_permission_state();

// The answer to one request; `sessions` holds the ids of sessions begun and not yet stopped.
HelperResponse handle_helper_request(const HelperRequest& request, std::unordered_set<std::string>& sessions,
                                     const HelperServices& services);

struct HelperServerOptions {
  std::filesystem::path socket = kSocketPath;
  HelperServices services;
};

// Serves the socket until a shutdown request has been answered (success) or a bind, accept, read
// or write fails (the error). The requests' work runs on `pool`.
Task<Status> serve_macos_helper(boost::asio::thread_pool& pool, HelperServerOptions options);
// The body of `macos-desktop-helper`: the socket above with this session's permissions and clipboard.
Task<Status> serve_macos_helper(Runtime& runtime);

// ---- the service's side ----------------------------------------------------------------------

// A line-at-a-time reader over a stream socket: lines end at "\n" (a "\r" before it is dropped), a
// last line without one still counts, a line that is not UTF-8 or longer than the limit is an error.
class LineReader {
 public:
  explicit LineReader(std::size_t limit) : limit_(limit) {}
  // The next line, or none at the end of the stream.
  Task<Result<std::optional<std::string>>> read_line(boost::asio::local::stream_protocol::socket& socket);

 private:
  std::size_t limit_;
  std::string buffer_;
  bool ended_ = false;
};

// One connection to the helper, for one round trip.
struct HelperConnection {
  boost::asio::local::stream_protocol::socket socket;
  LineReader reader;
};

// Connects to the helper's socket without blocking the runtime, and accepts the connection only
// when the peer runs as `expected_uid`. Errors carry "connecting to macOS desktop helper socket".
Task<Result<HelperConnection>> connect_macos_helper(uid_t expected_uid, std::filesystem::path socket = kSocketPath);

// Sends one request and reads its one answer (no time-out of its own).
Task<Result<HelperResponse>> helper_request(HelperConnection& connection, const HelperRequest& request);
// The QueryPermissions round trip, for at most `wait`: "macOS desktop helper did not respond to
// QueryPermissions within {wait}" then, the pending round trip cancelled. The connection is only
// borrowed; the caller closes it.
Task<Result<HelperResponse>> query_permissions_within(HelperConnection& connection, std::chrono::milliseconds wait);

struct HelperLaunchTools {
  std::filesystem::path launchctl = "/bin/launchctl";
  std::filesystem::path sudo = "/usr/bin/sudo";
  std::filesystem::path pkill = "pkill";
  // The agent to start; the running executable when unset.
  std::optional<std::filesystem::path> agent;
  std::filesystem::path socket = kSocketPath;
};

// Ends the user's desktop helpers (only processes running this agent's executable with the
// subcommand) and removes the socket file; every failure is ignored. Blocks.
void kill_stale_macos_helpers(const platform::ConsoleUser& user, const HelperLaunchTools& tools = {});

// Blocking, as root: removes whatever is at the socket's name when it is not `owner`'s (a
// directory is moved aside to a hidden name, and removed when empty), without following a link
// there. Whether something was removed.
bool clear_foreign_socket_entry(const std::filesystem::path& socket, uid_t owner);

// Before it starts, any socket entry of another user is cleared (above): the helper, running as
// the user, could not replace it in a sticky directory.
// Starts the helper as the user through `launchctl asuser` and `sudo -u`; returns once the launcher
// runs (it is reaped in the background). Errors: "resolving vimo-agent binary path", "agent binary
// path is not valid UTF-8", "spawning macOS desktop helper for uid {}".
Status spawn_macos_helper(const platform::ConsoleUser& user, const HelperLaunchTools& tools = {});

// The pattern that matches this agent's desktop helpers, and nothing else, on a command line.
std::string helper_command_pattern(const std::filesystem::path& agent);

// The user whose desktop helper was last started and reached.
class StartedHelperUser {
 public:
  std::optional<platform::ConsoleUser> get() const;
  void set(std::optional<platform::ConsoleUser> user);

 private:
  mutable std::mutex mutex_;
  std::optional<platform::ConsoleUser> user_;
};

// The process's record.
StartedHelperUser& started_helper_user();

struct ProbeOptions {
  HelperLaunchTools tools;
  platform::ConsoleUserTools console;
  std::chrono::milliseconds startup = std::chrono::seconds(10);
  std::chrono::milliseconds retry = std::chrono::milliseconds(200);
  std::chrono::milliseconds answer = std::chrono::seconds(8);
};

// Makes sure a desktop helper runs for the console user, asks it for the privacy grants and turns
// the answer (or why there is none) into capabilities. Never fails. Lookups, kills and launches run
// on `pool`.
Task<RemoteDesktopCapabilities> probe_macos_helper_capabilities(boost::asio::thread_pool& pool,
                                                                StartedHelperUser& started,
                                                                const ProbeOptions& options = {});

// The capabilities an answer gives.
RemoteDesktopCapabilities capabilities_from_permissions(const PermissionState& state);

// "8s", "200ms", "1.5s": a duration as the failure texts show it.
std::string duration_text(std::chrono::milliseconds d);

// The service's desktop helpers: the probe above, and the kill of a remote helper's processes.
std::shared_ptr<DesktopHelpers> macos_desktop_helpers(boost::asio::thread_pool& pool, ProbeOptions options = {});

}  // namespace vimo::macos_helper
