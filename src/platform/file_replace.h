// Replacing a file atomically: the new bytes go to a temporary file beside it (a random name,
// exclusive creation, the file's mode), which is written, flushed and closed, then renamed over the
// file; the directory is flushed last. Readers see the old file or the new one, never a part.
//
// A failure names the step it happened at, so that each caller can word it (or map it to a status
// of its own); the temporary file is removed after any failure once it exists.
#pragma once

#include <sys/types.h>

#include <functional>
#include <string>
#include <string_view>
#include <system_error>

#include "src/base/error.h"

namespace vimo::platform {

enum class ReplaceStep {
  TempName,    // drawing the temporary file's random name
  CreateTemp,  // creating it
  SetMode,     // setting its mode (past the process's umask)
  WriteTemp,
  SyncTemp,      // flushing and closing it
  BeforeRename,  // the caller's checks before the rename
  Rename,
  SyncDir,      // never fails: a failed directory flush is ignored
  AfterRename,  // the caller's checks once the new file is in place
};

struct ReplaceFailure {
  ReplaceStep step;
  // The system's error (AgentError::from_io), or the error of the caller's check.
  AgentError error;
  // The temporary file's name in the directory (empty before it was drawn).
  std::string temp_name;
};

struct ReplaceOptions {
  mode_t mode = 0600;
  // False: the rename never replaces a file that is already at the name (it fails with EEXIST).
  bool replace_existing = true;
  // Test seam: called before each system step; a non-zero code makes the step fail with it (at
  // SyncDir it only skips the flush).
  std::function<std::error_code(ReplaceStep)> fault;
  // Checks run once the temporary file is complete (given its name) and once it is in place.
  std::function<Status(const std::string& temp_name)> before_rename;
  std::function<Status()> after_rename;
};

// Replaces `name` in the directory `dirfd` by a file holding `bytes`.
Result<void, ReplaceFailure> replace_file_atomically(int dirfd, const std::string& name, std::string_view bytes,
                                                     const ReplaceOptions& options = {});

}  // namespace vimo::platform
