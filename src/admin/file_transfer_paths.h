// The path rules, limits and default names shared by the file operations: browsing, downloads,
// one-piece and chunked uploads. Nothing here touches the file system except
// `default_transfer_dir`, which looks for the Desktop folder.
#pragma once

#include <cstdint>
#include <filesystem>
#include <initializer_list>
#include <string>
#include <string_view>

#include <boost/asio/thread_pool.hpp>

#include "src/base/error.h"
#include "src/base/runtime.h"

namespace vimo::files {

// A file may be downloaded when its size is at most this; a folder archive's files together too.
inline constexpr std::uint64_t kMaxDownloadBytes = 52'428'800;
// Raw bytes carried by one download chunk.
inline constexpr std::size_t kDownloadChunkBytes = 49'152;
// The largest download also sent whole in the final download result.
inline constexpr std::uint64_t kLegacyDownloadCapBytes = 4'194'304;
// The declared size of a chunked upload may equal this.
inline constexpr std::uint64_t kMaxChunkedTransferBytes = 134'217'728;
// Decoded bytes in one upload chunk; equal is accepted.
inline constexpr std::size_t kMaxTransferChunkBytes = 49'152;
// Open chunked uploads per server session.
inline constexpr std::size_t kMaxActiveFileTransfers = 4;

inline constexpr std::string_view kFallbackUploadName = "upload.bin";
inline constexpr std::string_view kFallbackDownloadName = "download";

// Every path or name the server sends is refused when it holds a NUL character, before any
// file-system call: the system would act on the text before the NUL only. The error is "{what}
// must not contain a NUL character: {}" with the text in quoted form.
Status refuse_nul(std::string_view text, std::string_view what);

// Refused with a NUL character (see `refuse_nul`) first. The text must start with "/" ("path must be absolute: {}") and
// have no ".." component ("path must not contain '..': {}"); "." components and repeated slashes are allowed.
Result<std::filesystem::path> validate_absolute_path(std::string_view text);

// A name that may hold subdirectories, as a relative path below a destination: backslashes count
// as "/", each piece is trimmed of white space, empty and "." pieces are dropped. Errors: "upload
// name must not contain '..': {}", "upload name must be relative: {}" (a drive letter such as
// C:), "upload name resolves to nothing: {}"; a NUL character is refused first.
Result<std::filesystem::path> validate_upload_name(std::string_view name);

// The last component of a path after normalisation (repeated slashes and "." components
// ignored) when it is an ordinary name of valid UTF-8; otherwise `fallback`.
std::string last_name_or(std::string_view path, std::string_view fallback);
inline std::string default_upload_name(std::string_view path) { return last_name_or(path, kFallbackUploadName); }
inline std::string download_name(std::string_view path) { return last_name_or(path, kFallbackDownloadName); }

// Where an upload without a destination goes: $HOME/Desktop when HOME is valid UTF-8 and that
// path exists, else the temporary directory (TMPDIR when set, else the running user's own
// temporary directory, else /tmp). Computed anew at every call.
std::filesystem::path default_transfer_dir();

// A result's message carries the server's path or name in full only while it could name a file
// at all (up to 8 KiB), since the result's own `path`, `remote_path` or `name` member holds the
// whole text already. A longer message has each text of `echoed` it quotes (the server's path,
// name, ...) clipped, so the reason after it stays whole; only what is still too long after that is
// clipped at its end.
inline constexpr std::size_t kResultMessageLimit = 8192;
std::string result_message(std::string message, std::initializer_list<std::string_view> echoed = {});
// The error's full text as above; when no echoed text gets it short enough, the text before its
// innermost cause is clipped and the cause kept.
std::string result_message(const AgentError& error, std::initializer_list<std::string_view> echoed = {});

// `bytes` / 1 MiB with exactly one digit after the point ("128.0").
std::string mib_text(std::uint64_t bytes);

// Runs a blocking file-system step on the pool; an exception escaping it becomes the error
// `failure_text` ("background task failed" unless told otherwise).
template <typename T, typename F>
Task<Result<T>> on_pool(boost::asio::thread_pool& pool, F fn,
                        std::string_view failure_text = "background task failed") {
  auto guarded = [&fn, failure_text]() -> Result<T> {
    try {
      return fn();
    } catch (const std::exception&) {
      return error_from_message(std::string(failure_text));
    }
  };
  co_return co_await spawn_blocking(pool, guarded);
}

}  // namespace vimo::files
