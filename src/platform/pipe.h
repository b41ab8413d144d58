// A pipe for talking to a program the agent starts.
#pragma once

#include "src/base/error.h"
#include "src/base/unique_fd.h"

namespace vimo {

struct Pipe {
  UniqueFd read;
  UniqueFd write;
};

// Both ends are closed on exec, so a started program gets only the end it is given explicitly.
// This host makes both in one call (pipe2); a Mac sets close-on-exec on each end right after
// pipe(2). The operating system's error when it fails.
Result<Pipe> make_pipe();

}  // namespace vimo
