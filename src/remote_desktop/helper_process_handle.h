// The process of one remote helper: the leader of its own process group, shared between the
// helper's entry in its session's bookkeeping and a pending delayed kill. The first `kill` (or the
// release of the last owner) sends SIGKILL to the group and reaps the leader; later calls do
// nothing. Neither waits for the leader on the calling thread, which may be one of the runtime's.
#pragma once

#include <mutex>
#include <optional>

#include <boost/asio/any_io_executor.hpp>

namespace vimo {

class HelperProcessHandle {
 public:
  // Owns no process (a stand-in for tests of the bookkeeping).
  HelperProcessHandle() = default;
  // Owns `leader`, a started child that leads its own process group.
  explicit HelperProcessHandle(int leader) : process_group(leader), leader_(leader) {}
  HelperProcessHandle(const HelperProcessHandle&) = delete;
  HelperProcessHandle& operator=(const HelperProcessHandle&) = delete;
  // The last owner's release: SIGKILL to the group, and the leader reaped on a thread of its own
  // (the executor `kill` hands the wait to may be gone by then).
  ~HelperProcessHandle();

  // Where `kill` awaits the leader's end from now on: the executor's reactor watches for it, so
  // no thread waits. The executor's context must outlive every call of `kill`.
  void reap_on(boost::asio::any_io_executor ex);
  // SIGKILL to the group, then the leader is reaped once it has ended: by the executor given to
  // `reap_on`, by a thread of its own without one; the caller never waits. Errors (group gone,
  // already reaped) are ignored.
  void kill();
  // SIGKILL to the group and the wait for the leader on the calling thread: for the blocking pool.
  void kill_and_wait();
  // Whether the process is still owned (not yet killed).
  bool owns_process() const;

  // The helper's process group, for logs (0 when it owns none).
  int process_group = 0;

 private:
  // SIGKILL to the group; the leader to reap, 0 when there is none.
  int signal_group();

  mutable std::mutex mutex_;
  int leader_ = 0;
  std::optional<boost::asio::any_io_executor> reaper_;
};

}  // namespace vimo
