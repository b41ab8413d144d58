// The queue of patch installations the server asked for. Each "patch.install" command becomes a
// job in one queue, mirrored to the patch queue file; a single worker drains it in batches: it
// waits for further requests to settle, announces the batch, installs its jobs one after the other
// and reports each result. A job whose installation needs a reboot is parked; when the operator
// allowed it (reboot-until-done) the worker restarts the machine and the queue resumes after the
// restart, up to three restarts in a row that complete nothing.
//
// Locks: the queue lock guards the jobs, the restart count and whether a worker runs; the patch
// operation lock (patch_install.h) is held around each installation and never taken while the
// queue lock is held.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include <boost/asio/thread_pool.hpp>

#include "shared/records/patch_queue_record.h"
#include "src/admin/patch_install.h"
#include "src/base/async_sync.h"
#include "src/base/error.h"
#include "src/net/agent_sender.h"

namespace vimo {

// Restarts in a row that complete no job before the worker gives up on the parked jobs.
inline constexpr std::uint32_t kPatchRestartLimit = 3;

struct PatchQueueTimings {
  // The worker's first batch waits until the number of queued jobs has not changed for `settle`
  // (looked at every `poll`), or `longest_wait` has passed.
  std::chrono::milliseconds poll{250};
  std::chrono::milliseconds settle{3000};
  std::chrono::milliseconds longest_wait{20000};
};

struct PatchQueueOptions {
  // The queue's file; the service's patch-queue.json when empty.
  std::filesystem::path file;
  PatchQueueTimings timings;
  std::chrono::seconds install_limit = kPatchOperationLimit;
  // One installation (blocking, run on `pool`); `install_patch_async` when unset.
  std::function<PatchOutcome(const std::string& patch_id, std::chrono::seconds limit)> install;
  // The restart of reboot-until-done (blocking); `shutdown -r now` through the power actions when
  // unset.
  std::function<Status()> restart;
  AsyncMutex* operation_lock = nullptr;      // `patch_operation_lock()` when unset
  boost::asio::thread_pool* pool = nullptr;  // `patch_tool_pool()` when unset
};

class PatchQueue : public std::enable_shared_from_this<PatchQueue> {
 public:
  static std::shared_ptr<PatchQueue> create(PatchQueueOptions options = {});

  // One "patch.install" command: a job whose id is queued already is ignored (debug log only);
  // otherwise the job joins the back of the queue and the file is saved. Once it is saved,
  // "Queued for install: {title}" is sent and a worker is started unless one runs (the worker
  // keeps `sender` for its life); when the save fails the job leaves the queue again and its
  // "patch_install_result" reports the failure with its cause.
  Task<void> enqueue(Job job, std::string device_id, AgentSender sender);

  // Loads the file into the queue and starts a worker; only the first call of the queue's life
  // acts (the service's queue: once per process, at its first server session). A request queued
  // before it has taken the file's jobs in already, ahead of its own.
  Task<void> resume(std::string device_id, AgentSender sender);

  // What is queued now, and whether a worker runs.
  Task<Persisted> snapshot();
  Task<bool> worker_running();

 private:
  struct State {
    Persisted persisted;
    bool worker_running = false;
    bool stored_taken = false;  // the file's jobs are in `persisted` (or there were none)
  };
  using Access = Locked<State>::Access;

  explicit PatchQueue(PatchQueueOptions options);
  // With the queue lock held: starts the worker unless one runs.
  // With the queue lock held, once per queue: the file's jobs merged ahead of those queued (true
  // when there were any).
  Task<bool> take_stored(Access& state);
  void ensure_worker(Access& state, const boost::asio::any_io_executor& ex, std::string device_id, AgentSender sender);
  // Saves the state on the pool, with the queue lock held by the caller; a failure is logged with
  // its cause and returned.
  Task<Status> save(const State& state);
  static Task<void> run_worker(std::shared_ptr<PatchQueue> self, std::string device_id, AgentSender sender);
  Task<std::size_t> queued_count();
  Task<void> settle();
  // How a cycle ended: go on with the next batch; idle (the batch was empty and the worker flag
  // is cleared already); or stop (parked jobs).
  enum class CycleEnd { Next, Idle, Stop };
  // One batch.
  Task<CycleEnd> run_cycle(const std::string& device_id, AgentSender& sender);
  Task<void> handle_parked(std::vector<Job> parked, const std::string& device_id, AgentSender& sender);

  PatchQueueOptions options_;
  Locked<State> state_;
  std::atomic<bool> resumed_{false};
};

// The service's queue: process-wide, on the service's file, installing with the real tools.
std::shared_ptr<PatchQueue> service_patch_queue();

// The messages of one finished installation: the reboot-pending progress when a reboot is
// required, then "patch_install_result".
Task<void> report_patch_outcome(const std::string& device_id, const Job& job, const PatchOutcome& outcome,
                                AgentSender& sender);

}  // namespace vimo
