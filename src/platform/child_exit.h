// A descriptor that becomes readable once a child process has ended, so that the end can be
// awaited by the runtime's reactor, or by poll(2) on a thread that may block, rather than by
// calling waitpid in a loop. It only tells that the child has ended: the caller still reaps it.
//
//   auto watch = platform::watch_child_exit(pid);     // while the child is still ours to reap
//   stream_descriptor exit_fd(executor, watch->release());
//   co_await exit_fd.async_wait(wait_read, ...);      // then waitpid(pid, &status, WNOHANG)
//
// This host uses a process descriptor (pidfd_open); a Mac registers EVFILT_PROC with NOTE_EXIT on
// a kqueue of its own, whose descriptor is readable once the event has fired.
#pragma once

#include <sys/types.h>

#include <chrono>

#include "src/base/error.h"
#include "src/base/unique_fd.h"

namespace vimo::platform {

// The descriptor for a child that has not been reaped yet (close-on-exec). The operating
// system's error when it cannot be made.
Result<UniqueFd> watch_child_exit(pid_t pid);

// Blocks the calling thread until `watch` is readable (true) or the deadline passes (false).
Result<bool> wait_child_exit_until(const UniqueFd& watch, std::chrono::steady_clock::time_point deadline);

}  // namespace vimo::platform
