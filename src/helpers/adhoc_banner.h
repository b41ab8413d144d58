// Ad-hoc support mode's shared files, and what the support banner shows.
//
// The root service and the banner (running as the console user) share one directory,
// /var/run/vimo-adhoc (01777 once prepared), and three files in it:
//   adhoc_session.json   the service's record of the connected operator (compact AdHocSessionInfo)
//   adhoc_banner_exit    empty, or "exit" to make every banner quit
//   adhoc_end_requested  "end", written by the banner when the end user ends the support session
// None of these operations reports a failure: every one is ignored or logged at debug level.
//
// The directory is world-writable, so no write there follows a link: each file, the banner's end
// request too, is written to a temporary file created exclusively beside it and renamed over it.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "shared/records/adhoc_session_info.h"

namespace vimo::adhoc {

inline constexpr const char* kAdhocDir = "/var/run/vimo-adhoc";

struct AdhocPaths {
  std::filesystem::path dir = kAdhocDir;
  std::filesystem::path session_file() const { return dir / "adhoc_session.json"; }
  std::filesystem::path exit_file() const { return dir / "adhoc_banner_exit"; }
  std::filesystem::path end_file() const { return dir / "adhoc_end_requested"; }
};

// Service, once at start in ad-hoc mode: the directory with no operator shown, an empty exit file
// and no end request.
void prepare_adhoc_dir(const AdhocPaths& paths = {});

// The operator connected through a session, and its end (a clear naming another session than the
// one recorded leaves the record alone). The two are serialised by one process-wide lock.
void set_adhoc_session_info(const std::string& session_id, const std::string& operator_name,
                            const AdhocPaths& paths = {});
void clear_adhoc_session_info(const std::optional<std::string>& session_id, const AdhocPaths& paths = {});

// The record as the file holds it; none for a missing, unreadable or malformed file.
std::optional<AdHocSessionInfo> read_adhoc_session_info(const AdhocPaths& paths = {});
void write_adhoc_session_info(const AdHocSessionInfo& info, const AdhocPaths& paths = {});

// Service: makes every banner quit at its next tick.
void signal_adhoc_banner_exit(const AdhocPaths& paths = {});
// Banner: whether the service asked it to quit.
bool adhoc_banner_exit_signalled(const AdhocPaths& paths = {});

// Banner: the end user asks to end the support session. Whether the request was written.
bool request_adhoc_end(const AdhocPaths& paths = {});

// Service: whether the end user asked since `since`. Only a non-empty regular file with one link
// (not a link), owned by the user the banner runs as (root never writes it), modified at or after
// `since`, counts; nothing does while no banner has been started. Whatever is found at the name is
// removed, a directory with its contents.
bool take_adhoc_end_request(std::chrono::system_clock::time_point since, std::optional<uid_t> banner_uid,
                            const AdhocPaths& paths = {});

// A regular file's content, read without waiting on a FIFO or a device (and, unless `follow_link`,
// without following a link); none for any other file, a failure, or more than `limit` bytes.
std::optional<std::string> read_regular_file(const std::filesystem::path& path, std::size_t limit, bool follow_link);

// ---- the banner's status line ----------------------------------------------------------------

// "HH:MM:SS", the hours not wrapped at 24 (and wider than two digits when needed).
std::string banner_elapsed_text(std::chrono::seconds elapsed);

// "Operator connected: {name}  |  {elapsed}", or "Waiting for operator  |  {elapsed}" without a
// recorded operator name.
std::string banner_status_text(const std::optional<AdHocSessionInfo>& info, std::chrono::seconds elapsed);

// Whether the agent process is still there: signal 0 reaches it, or is refused only for lack of
// permission (the service runs as root).
bool agent_process_alive(std::uint32_t pid);

}  // namespace vimo::adhoc
