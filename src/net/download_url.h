// Download URLs the server gives for updates and packages: a URL on another of the agent's known
// servers is moved onto the server this session is connected to, and only https (or a loopback
// host) is fetched.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "src/base/error.h"
#include "src/base/runtime.h"

namespace vimo {

// When `url` begins with one of `candidates` (the agent's known server base URLs: the configured
// one, the fallbacks and the override lines; trailing "/" ignored on both sides) that is not the
// connected server `server_url`, and continues with nothing or with "/", that beginning is replaced
// by the connected server's base. Otherwise `url` is returned unchanged. Byte-for-byte,
// case-sensitive; the first matching candidate counts.
std::string rebase_download_url(std::string_view url, const std::vector<std::string>& candidates,
                                std::string_view server_url);

// The longest download URL the agent fetches.
inline constexpr std::size_t kMaxDownloadUrlBytes = 8 << 10;

// Refuses a URL longer than `kMaxDownloadUrlBytes`, before it is parsed, logged or fetched. `what`
// names the download as for `check_download_url`.
Status check_download_url_length(std::string_view url, std::string_view what);

// Refuses a download URL that is too long (see `check_download_url_length`), or that is not https
// unless its host is a loopback address (127.0.0.0/8, ::1 or "localhost"). `what` names the
// download in the error with its article ("a package", "an update").
Status check_download_url(std::string_view url, std::string_view what);

// How one verified download is named in its texts, and its limits.
struct VerifiedDownload {
  std::string_view noun;          // "update", "package"
  std::string_view with_article;  // "an update", "a package"
  std::chrono::milliseconds timeout;
  std::uint64_t max_bytes = 0;
  // The log target of its progress lines.
  std::string_view log_target = "vimo_agent::download";
};

// The body of a download arrives in batches of at most this many bytes.
inline constexpr std::size_t kDownloadBatchBytes = 1 << 20;

// Takes one batch of a body, and may wait (to write it off the runtime's threads, say).
using DownloadSink = std::function<Task<Status>(std::string batch)>;

// The most redirects a download follows.
inline constexpr std::size_t kMaxDownloadRedirects = 10;

// Fetches `url` (https, or a loopback host; chain and host name verified, the extra CA trusted)
// within one deadline over the whole exchange. A 301, 302, 303, 307 or 308 answer sends it on to
// its Location (read against the URL that gave it), at most `kMaxDownloadRedirects` times; each
// URL it is sent to must pass `check_download_url` like the first, and the deadline and the size
// limit hold for all hops together. The body goes to `sink` batch by batch as it
// arrives, hashed on the way, so that no more than one batch is held; after each batch the sink
// took, an info line "download progress" marks every tenth of the announced length passed (every
// 10 MiB when none was announced: DownloadProgress); the sink's error ends the
// download as it is. The body's SHA-256 digest is checked against `sha256` once the whole body has
// been given: on a mismatch the sink has seen bytes that must not be used. Errors: "downloading
// {noun} from {url}" (the URL of the hop that failed; over "redirected to {next}" and the URL rule's
// error for a refused hop, over "more than 10 redirects" with the first URL), "{noun} download
// returned an error status for {url}", "reading {noun} body", "{noun} sha256 mismatch: expected
// {}, got {}".
Task<Status> stream_verified_download(std::string url, std::string sha256, VerifiedDownload what, DownloadSink sink);

}  // namespace vimo
