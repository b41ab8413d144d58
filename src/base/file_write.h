// Whole reads and writes of files: every byte or an error, and the close's error counted too.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <string_view>
#include <system_error>

#include "shared/base/secret_string.h"
#include "src/base/error.h"

namespace vimo {

// Writes every byte, retrying interrupted and short writes. A write that makes no progress gives
// write_made_no_progress(): it reads as the I/O error EIO, and a caller that words that case its own
// way can still tell it from a failed write by comparing codes.
std::error_code write_all(int fd, std::string_view bytes);
std::error_code write_made_no_progress();

// write_all to a pipe or socket whose reader may stop reading: the descriptor is made non-blocking
// and every byte must be taken by `deadline`, else ETIMEDOUT (what was taken stays taken).
std::error_code write_all_until(int fd, std::string_view bytes, std::chrono::steady_clock::time_point deadline);

// Opens `path` for writing with `open_flags` (O_CREAT, O_TRUNC, O_EXCL, O_NOFOLLOW, ...; write-only
// and close-on-exec are added) and `mode`, writes every byte and closes it.
std::error_code write_whole_file(const std::filesystem::path& path, std::string_view bytes, int open_flags,
                                 mode_t mode);

// Reads from `fd` to its end, retrying interrupted reads, into wiped memory (the scratch buffer is
// wiped too).
Result<SecretBytes> read_whole_file(int fd);

// The bytes as text, without a copy.
inline std::string_view as_text(const SecretBytes& bytes) {
  return std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size());
}

// Makes a file we just wrote executable (0755), naming the file in the error.
Status make_executable(const std::filesystem::path& path);

}  // namespace vimo
