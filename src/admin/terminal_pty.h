// The pseudo-terminal of a terminal session: the pair, a shell started on its terminal side as
// the leader of a new session with the terminal as its controlling terminal, the window size,
// and the shell's process.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <utility>

#include "src/admin/terminal_shell.h"
#include "src/base/error.h"
#include "src/base/unique_fd.h"

namespace vimo {

struct PtyPair {
  UniqueFd master;
  UniqueFd terminal;  // the slave side, kept for starting a replacement shell
};

// A pair of `rows` by `cols`; both ends closed on exec.
Result<PtyPair> open_pty(std::uint16_t rows, std::uint16_t cols);
// Sets the window size (pixel size 0).
Status resize_pty(int master, std::uint16_t rows, std::uint16_t cols);

// A shell running on a terminal. Dropping one that was not reaped kills it and reaps it.
class PtyChild {
 public:
  PtyChild() = default;
  explicit PtyChild(pid_t pid) : pid_(pid) {}
  PtyChild(PtyChild&& other) noexcept : pid_(std::exchange(other.pid_, -1)) {}
  PtyChild& operator=(PtyChild&& other) noexcept;
  PtyChild(const PtyChild&) = delete;
  PtyChild& operator=(const PtyChild&) = delete;
  ~PtyChild();

  pid_t pid() const { return pid_; }
  bool running() const { return pid_ > 0; }
  // Sends a signal to the shell.
  Status signal(int sig);
  // Reaps the shell when it has ended: true then (also when the wait fails: there is nothing left
  // to wait for), false while it runs.
  bool try_reap();
  // Waits at most `limit` for the shell to end; true once it has been reaped.
  bool reap_within(std::chrono::milliseconds limit);

 private:
  pid_t pid_ = -1;
};

// Starts the command on the terminal side: a new session whose controlling terminal is
// `terminal`, the three standard streams on it, default signal handling. Fails with the
// system's error when the program cannot be found or run.
Result<PtyChild> spawn_on_pty(int terminal, const ShellCommand& command);

}  // namespace vimo
