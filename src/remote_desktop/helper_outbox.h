// What the session has handed on to one remote helper and the helper has not taken yet, in the
// order it was handed on. The session queues without waiting; a task of the outbox's own writes
// the commands into the helper's link at the pace the helper reads it. The pending commands are
// bounded by bytes (those queued plus the one being written): a slow helper costs time, never
// commands. Past the bound a command is refused, and so is every later one until what is pending
// has drained, so that the helper never gets a gap followed by later commands. A close is never
// refused, and a pointer move queued right behind another replaces it.
//
//   auto outbox = HelperOutbox::start(executor, std::move(link), settings);
//   OutboxOffer o = outbox->offer(std::move(command), HelperOutbox::Kind::Ordered);
//   outbox->finish();          // the rest is written, then the link let go
//   outbox->abandon();         // the rest is dropped and the link let go now
//
// Safe from any thread.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>

#include <boost/asio/any_io_executor.hpp>

#include "shared/messages/server_message.h"
#include "src/base/async_queue.h"
#include "src/base/async_sync.h"
#include "src/base/runtime.h"
#include "src/remote_desktop/helper_launcher.h"

namespace vimo {

// Room per helper for the commands it has not taken yet: a file sent whole fits, with the
// session's other commands beside it.
inline constexpr std::size_t kHelperOutboxBytes = std::size_t{16} << 20;
// Refused commands are warned about at most this often per helper.
inline constexpr std::chrono::seconds kHelperRefusalWarningEvery{60};

// What became of an offered command.
struct OutboxOffer {
  enum class Outcome {
    Queued,
    Refused,  // past the bound, or after a refused command while what was pending has not drained
    Closed,   // the helper's link has closed, or the outbox was finished
  };
  Outcome outcome = Outcome::Queued;
  // Set on a refusal that is to be warned about: the bytes refused since the last warning (this
  // command's included).
  std::optional<std::size_t> warn_refused_bytes;

  bool queued() const { return outcome == Outcome::Queued; }
};

class HelperOutbox {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;
  struct Settings {
    std::size_t bound = kHelperOutboxBytes;
    std::chrono::steady_clock::duration warn_every = kHelperRefusalWarningEvery;
  };
  // How the bound treats a command.
  enum class Kind {
    Ordered,  // refused past the bound
    // A pointer move: only the latest position matters, so it replaces a move still queued right
    // before it; otherwise it is queued as an ordered command.
    Move,
    Control,  // a close: never refused
  };

  // The outbox of `link`, with its writer running on `ex`.
  static std::shared_ptr<HelperOutbox> start(const boost::asio::any_io_executor& ex, QueueSender<ServerMessage> link,
                                             Settings settings, Clock clock = &std::chrono::steady_clock::now);
  // The writer goes on with what is pending (as `finish`).
  ~HelperOutbox();
  HelperOutbox(const HelperOutbox&) = delete;
  HelperOutbox& operator=(const HelperOutbox&) = delete;

  // Queues without waiting.
  OutboxOffer offer(ServerMessage command, Kind kind);
  // No later offer is taken; what is pending is written, then the link let go.
  void finish();
  // What is pending is dropped and the link let go, even while the helper is not reading.
  void abandon();
  // Waits at most `limit` for the writer to end (after `finish` or `abandon`); true when it did.
  Task<bool> ended_within(std::chrono::steady_clock::duration limit);
  // Bytes queued or being written.
  std::size_t pending_bytes() const;

 private:
  struct State;
  explicit HelperOutbox(std::shared_ptr<State> state);
  static Task<void> write(std::shared_ptr<State> state);

  // Shared with the writer, which keeps it for as long as it runs.
  const std::shared_ptr<State> state_;
  TaskHandle writer_;
};

}  // namespace vimo
