// Whole writes to files: every byte or an error, and the close's error counted too.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <string_view>
#include <system_error>

#include "src/error.h"

namespace vimo {

// Writes every byte, retrying interrupted and short writes. A write that makes no progress is an
// I/O error.
std::error_code write_all(int fd, std::string_view bytes);

// Opens `path` for writing with `open_flags` (O_CREAT, O_TRUNC, O_EXCL, O_NOFOLLOW, ...; write-only
// and close-on-exec are added) and `mode`, writes every byte and closes it.
std::error_code write_whole_file(const std::filesystem::path& path, std::string_view bytes, int open_flags,
                                 mode_t mode);

// Makes a file we just wrote executable (0755), naming the file in the error.
Status make_executable(const std::filesystem::path& path);

}  // namespace vimo
