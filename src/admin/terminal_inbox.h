// What a terminal session has been sent and not yet handled, in the order it was sent. Typed
// input is bounded by bytes (what is queued plus what is being written), and the session's writer
// takes it at the pace its program reads, so a slow program costs time, never text. Past the
// bound input is refused, and so is every later input until what is pending has drained: the
// program never sees a gap followed by later text. Resizes, user changes and the close are never
// refused (a resize queued right behind another replaces it: only the last size matters).
//
//   auto inbox = std::make_shared<TerminalInbox>(bound);
//   TerminalCommands commands(inbox);          // the senders' end; copies share it
//   Offered o = commands.offer({TerminalCommand::Input{bytes}});
//   // the session: take(), written(n) once an input's bytes are in the terminal, close() at its end
//
// Nothing here waits: the senders' side returns at once, and the session waits on `ready()`.
// Safe from any thread.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>

#include "src/base/notify.h"

namespace vimo {

// Room for typed input per terminal: a large pasted script fits.
inline constexpr std::size_t kTerminalInputBound = 8 * 1024 * 1024;
// Refused input is warned about at most this often per terminal.
inline constexpr std::chrono::seconds kTerminalRefusalWarningEvery{60};

// One command for a terminal session.
struct TerminalCommand {
  // Bytes to type.
  struct Input {
    std::string bytes;
  };
  struct Resize {
    std::uint16_t cols = 0;
    std::uint16_t rows = 0;
  };
  struct Close {};
  // Restarts the shell as this user (raw, as requested).
  struct ChangeUser {
    std::optional<std::string> user;
  };
  std::variant<Input, Resize, Close, ChangeUser> what;
};

// What became of an offered command.
struct Offered {
  enum class Outcome {
    Queued,
    Refused,  // input past the bound, or after a refused input that has not drained yet
    Closed,   // the session has ended
  };
  Outcome outcome = Outcome::Queued;
  // Set on a refusal that is to be warned about: the input refused since the last warning, in
  // bytes (this one included).
  std::optional<std::size_t> warn_refused_bytes;

  bool queued() const { return outcome == Outcome::Queued; }
};

class TerminalInbox {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;
  explicit TerminalInbox(std::size_t input_bound = kTerminalInputBound,
                         std::chrono::steady_clock::duration warn_every = kTerminalRefusalWarningEvery,
                         Clock clock = &std::chrono::steady_clock::now);
  // What was never typed is zeroed: it may hold a password.
  ~TerminalInbox();
  TerminalInbox(const TerminalInbox&) = delete;
  TerminalInbox& operator=(const TerminalInbox&) = delete;

  // The senders' side (through `TerminalCommands`).
  Offered offer(TerminalCommand command);
  // Whether the session still takes commands.
  bool is_open() const;
  // Input queued or being written, in bytes.
  std::size_t pending_input() const;

  // The session's side. The next command, if any; an input stays pending until `written`.
  std::optional<TerminalCommand> take();
  // `bytes` of a taken input are in the terminal (or abandoned).
  void written(std::size_t bytes);
  // Every sender has gone and nothing is left to take.
  bool drained_and_let_go() const;
  // The session has ended: what is queued is dropped (zeroed) and every later offer is Closed.
  void close();
  // Notified whenever something is queued or the last sender goes.
  Notify& ready() { return ready_; }

 private:
  friend class TerminalCommands;
  void sender_added();
  void sender_gone();

  const std::size_t input_bound_;
  const std::chrono::steady_clock::duration warn_every_;
  const Clock clock_;
  mutable std::mutex mutex_;
  std::deque<TerminalCommand> queued_;
  std::size_t pending_input_ = 0;
  // Set by a refusal; cleared once the pending input has drained to nothing.
  bool refusing_ = false;
  std::size_t refused_unreported_ = 0;
  std::optional<std::chrono::steady_clock::time_point> last_warning_;
  std::size_t senders_ = 0;
  bool closed_ = false;
  Notify ready_;
};

// The senders' end of a terminal's inbox. Copies share one end; once the last copy has gone the
// session takes what is left and then ends.
class TerminalCommands {
 public:
  TerminalCommands() = default;
  explicit TerminalCommands(std::shared_ptr<TerminalInbox> inbox);

  // Queues the command without waiting (see `TerminalInbox`); Closed for an empty end.
  Offered offer(TerminalCommand command) const;
  bool is_open() const;
  // Lets go of this copy.
  void reset() { link_.reset(); }

 private:
  struct Link {
    explicit Link(std::shared_ptr<TerminalInbox> inbox);
    ~Link();
    Link(const Link&) = delete;
    Link& operator=(const Link&) = delete;
    std::shared_ptr<TerminalInbox> inbox;
  };
  std::shared_ptr<Link> link_;
};

}  // namespace vimo
