// Starting programs with posix_spawn: the set-up objects, and keeping the agent's own descriptors
// out of the programs it starts.
#pragma once

#include <spawn.h>

namespace vimo::process {

// posix_spawn's attributes and file actions, released on every path.
struct SpawnSetup {
  posix_spawnattr_t attributes;
  posix_spawn_file_actions_t actions;
  SpawnSetup() {
    posix_spawnattr_init(&attributes);
    posix_spawn_file_actions_init(&actions);
  }
  ~SpawnSetup() {
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
  }
  SpawnSetup(const SpawnSetup&) = delete;
  SpawnSetup& operator=(const SpawnSetup&) = delete;
};

// Adds to a spawn what leaves the child nothing but its three standard streams: every descriptor
// above 2 is closed in the child after the file actions added before this call (so a stream
// connected with dup2 stays). Call it once the attributes' flags are set.
//
// This host's implementation adds glibc's close-from action (glibc 2.34 and later; with an older
// glibc only close-on-exec keeps descriptors out). A Mac's posix_spawn has no such action: there
// the implementation adds POSIX_SPAWN_CLOEXEC_DEFAULT to the attributes' flags and marks the three
// standard streams inherited (posix_spawn_file_actions_addinherit_np).
void close_inherited_descriptors(posix_spawn_file_actions_t& actions, posix_spawnattr_t& attributes);

// For a forked child about to exec a program (async-signal-safe): every descriptor from `first`
// up is marked close-on-exec, so the program gets none of them. This host marks them all in one
// call (close_range with CLOSE_RANGE_CLOEXEC, else fcntl over the open descriptor table); a Mac
// marks each descriptor below the table's size with fcntl.
void close_descriptors_on_exec_from(int first);

}  // namespace vimo::process
