#include "src/admin/patch_queue.h"

#include <algorithm>
#include <deque>
#include <optional>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>
#include <fmt/format.h>

#include "src/admin/patch_install.h"
#include "src/admin/patch_queue_file.h"
#include "src/logging/logging.h"
#include "src/logging/server_text.h"
#include "src/platform/macos/power.h"

namespace vimo {

namespace {

constexpr std::string_view kLogTarget = "vimo_agent::patch_queue";
using Clock = std::chrono::steady_clock;

bool is_queued(const Persisted& state, const std::string& attempt_id) {
  return std::any_of(state.jobs.begin(), state.jobs.end(),
                     [&](const Job& job) { return job.attempt_id == attempt_id; });
}

// Takes out every queued job of the given attempts, in one pass.
void remove_jobs(Persisted& state, const std::vector<Job>& gone) {
  std::unordered_set<std::string_view> ids;
  ids.reserve(gone.size());
  for (const Job& job : gone) ids.insert(job.attempt_id);
  std::erase_if(state.jobs, [&](const Job& job) { return ids.count(job.attempt_id) > 0; });
}

// The stored jobs in file order, ahead of those queued meanwhile, without a second of any
// attempt; their parking is cleared. Linear in the number of jobs.
void merge_stored(Persisted& state, Persisted stored) {
  state.fruitless_reboots = stored.fruitless_reboots;
  std::unordered_set<std::string> seen;
  seen.reserve(state.jobs.size() + stored.jobs.size());
  for (const Job& job : state.jobs) seen.insert(job.attempt_id);
  std::deque<Job> merged;
  for (Job& job : stored.jobs) {
    if (!seen.insert(job.attempt_id).second) continue;
    job.awaiting_reboot = false;
    merged.push_back(std::move(job));
  }
  for (Job& job : state.jobs) merged.push_back(std::move(job));
  state.jobs = std::move(merged);
}

Status restart_machine() { return platform::perform_power_action(PowerAction::Reboot); }

}  // namespace

PatchQueue::PatchQueue(PatchQueueOptions options) : options_(std::move(options)) {
  if (options_.file.empty()) options_.file = patch_queue_path().value_or(std::filesystem::path());
  if (!options_.restart) options_.restart = restart_machine;
  if (options_.operation_lock == nullptr) options_.operation_lock = &patch_operation_lock();
  if (options_.pool == nullptr) options_.pool = &patch_tool_pool();
}

std::shared_ptr<PatchQueue> PatchQueue::create(PatchQueueOptions options) {
  return std::shared_ptr<PatchQueue>(new PatchQueue(std::move(options)));
}

std::shared_ptr<PatchQueue> service_patch_queue() {
  static const std::shared_ptr<PatchQueue> queue = PatchQueue::create();
  return queue;
}

Task<Status> PatchQueue::save(const State& state) {
  if (options_.file.empty()) co_return Status();
  // The state stays as it is while the caller holds the queue lock, so the pool reads it there.
  const Persisted& persisted = state.persisted;
  const std::filesystem::path& file = options_.file;
  Status saved = co_await spawn_blocking(*options_.pool, [&] { return store_patch_queue(persisted, file); });
  if (!saved.ok()) {
    VIMO_WARN(kLogTarget, "could not save the patch queue", log::disp("path", file.string()),
              log::disp("error", saved.error().chain_text()));
  }
  co_return saved;
}

Task<Persisted> PatchQueue::snapshot() {
  auto state = co_await state_.lock();
  co_return state->persisted;
}

Task<bool> PatchQueue::worker_running() {
  auto state = co_await state_.lock();
  co_return state->worker_running;
}

Task<void> PatchQueue::enqueue(Job job, std::string device_id, AgentSender sender) {
  auto ex = co_await boost::asio::this_coro::executor;
  auto state = co_await state_.lock();
  // A request that comes before the resume has read the file takes the stored jobs in first, so
  // that its save does not write them out of the file.
  (void)co_await take_stored(state);
  if (is_queued(state->persisted, job.attempt_id)) {
    VIMO_DEBUG(kLogTarget, "patch already queued; ignoring duplicate", log::server_dbg("attempt_id", job.attempt_id));
    co_return;
  }
  job.awaiting_reboot = false;
  state->persisted.jobs.push_back(std::move(job));
  // Acknowledged only once it is saved: a job the file does not hold would not survive a restart.
  Status saved = co_await save(*state);
  if (!saved.ok()) {
    Job refused = std::move(state->persisted.jobs.back());
    state->persisted.jobs.pop_back();
    const PatchOutcome failed =
        PatchOutcome::failed(fmt::format("Could not queue the install: {}", saved.error().chain_text()));
    co_await report_patch_outcome(device_id, refused, failed, sender);
    co_return;
  }
  // Sent under the lock, so the acceptance always goes out before anything the worker says of it.
  const Job& accepted = state->persisted.jobs.back();
  AgentMessage queued = patch_progress(device_id, accepted, PatchInstallStep::Accepted, StepStatus::Succeeded, 5,
                                       fmt::format("Queued for install: {}", accepted.title));
  co_await send_ignoring_failure(sender, std::move(queued));
  ensure_worker(state, ex, std::move(device_id), std::move(sender));
}

Task<bool> PatchQueue::take_stored(Access& state) {
  if (state->stored_taken) co_return false;
  state->stored_taken = true;
  if (options_.file.empty()) co_return false;
  // Read and merged on the pool: a large queue must not hold the runtime's thread.
  const std::filesystem::path& file = options_.file;
  Persisted loaded = co_await spawn_blocking(*options_.pool, [&file] { return load_patch_queue(file); });
  if (loaded.jobs.empty()) co_return false;
  VIMO_INFO(kLogTarget, "resuming persisted patch queue after restart", log::dbg("count", loaded.jobs.size()),
            log::dbg("fruitless_reboots", loaded.fruitless_reboots));
  Persisted& persisted = state->persisted;
  co_await spawn_blocking(*options_.pool, [&persisted, &loaded] { merge_stored(persisted, std::move(loaded)); });
  co_return true;
}

Task<void> PatchQueue::resume(std::string device_id, AgentSender sender) {
  if (resumed_.exchange(true)) co_return;
  auto ex = co_await boost::asio::this_coro::executor;
  auto state = co_await state_.lock();
  const bool merged = co_await take_stored(state);
  if (!merged) co_return;
  (void)co_await save(*state);  // a failure is logged; the queue in memory still holds every job
  ensure_worker(state, ex, std::move(device_id), std::move(sender));
}

void PatchQueue::ensure_worker(Access& state, const boost::asio::any_io_executor& ex, std::string device_id,
                               AgentSender sender) {
  if (state->worker_running) return;  // the running worker keeps its own sender
  state->worker_running = true;
  Task<void> worker = run_worker(shared_from_this(), std::move(device_id), std::move(sender));
  boost::asio::co_spawn(ex, std::move(worker), boost::asio::detached);
}

Task<void> PatchQueue::run_worker(std::shared_ptr<PatchQueue> self, std::string device_id, AgentSender sender) {
  co_await self->settle();
  CycleEnd end = CycleEnd::Next;
  while (end == CycleEnd::Next) end = co_await self->run_cycle(device_id, sender);
  if (end == CycleEnd::Idle) co_return;  // the flag went with the empty batch
  sender.reset();
  auto state = co_await self->state_.lock();
  state->worker_running = false;
}

Task<std::size_t> PatchQueue::queued_count() {
  auto state = co_await state_.lock();
  co_return state->persisted.jobs.size();
}

Task<void> PatchQueue::settle() {
  const auto& t = options_.timings;
  const auto start = Clock::now();
  std::size_t noted = co_await queued_count();
  std::chrono::milliseconds stable{0};
  while (stable < t.settle && Clock::now() - start < t.longest_wait) {
    co_await sleep_for(t.poll);
    const std::size_t now = co_await queued_count();
    if (now == noted) {
      stable += t.poll;
    } else {
      noted = now;
      stable = std::chrono::milliseconds(0);
    }
  }
}

Task<PatchQueue::CycleEnd> PatchQueue::run_cycle(const std::string& device_id, AgentSender& sender) {
  std::vector<Job> batch;
  {
    auto state = co_await state_.lock();
    for (const Job& job : state->persisted.jobs) {
      if (!job.awaiting_reboot) batch.push_back(job);
    }
    if (batch.empty()) {
      // Cleared in the same locked section, so a job queued from now on starts a new worker.
      state->worker_running = false;
      sender.reset();
      co_return CycleEnd::Idle;
    }
  }

  const std::string announcement = fmt::format("Installing as part of a batch of {}", batch.size());
  for (const Job& job : batch) {
    AgentMessage m =
        patch_progress(device_id, job, PatchInstallStep::Installing, StepStatus::Running, 40, announcement);
    co_await send_ignoring_failure(sender, std::move(m));
  }

  std::vector<PatchOutcome> outcomes;
  outcomes.reserve(batch.size());
  for (const Job& job : batch) {
    AsyncMutex::Guard operation = co_await options_.operation_lock->lock();
    const std::string& patch_id = job.patch_id;
    const auto limit = options_.install_limit;
    PatchOutcome outcome;
    if (options_.install) {
      auto& install = options_.install;
      auto install_one = [&install, &patch_id, limit] { return install(patch_id, limit); };
      outcome = co_await spawn_blocking(*options_.pool, std::move(install_one));
    } else {
      // The tools are started on the pool and awaited without holding a thread.
      outcome = co_await install_patch_async(*options_.pool, patch_id, limit);
    }
    operation.unlock();
    outcomes.push_back(std::move(outcome));
  }

  std::vector<Job> parked;
  {
    auto state = co_await state_.lock();
    // One pass over the queue for the whole batch.
    std::unordered_map<std::string_view, std::size_t> in_batch;
    in_batch.reserve(batch.size());
    for (std::size_t i = 0; i < batch.size(); ++i) in_batch.emplace(batch[i].attempt_id, i);
    std::vector<std::optional<Job>> parked_copies(batch.size());
    std::erase_if(state->persisted.jobs, [&](Job& queued) {
      const auto found = in_batch.find(queued.attempt_id);
      if (found == in_batch.end()) return false;
      const std::size_t i = found->second;
      if (outcomes[i].outcome != "reboot_pending") return true;
      queued.awaiting_reboot = true;
      parked_copies[i] = queued;
      return false;
    });
    std::size_t completed = 0;
    for (std::size_t i = 0; i < batch.size(); ++i) {
      if (outcomes[i].outcome == "reboot_pending") {
        parked.push_back(parked_copies[i] ? std::move(*parked_copies[i]) : batch[i]);
      } else {
        ++completed;
      }
    }
    if (completed > 0) state->persisted.fruitless_reboots = 0;
    (void)co_await save(*state);
  }

  for (std::size_t i = 0; i < batch.size(); ++i)
    co_await report_patch_outcome(device_id, batch[i], outcomes[i], sender);

  if (parked.empty()) co_return CycleEnd::Next;
  co_await handle_parked(std::move(parked), device_id, sender);
  co_return CycleEnd::Stop;
}

Task<void> PatchQueue::handle_parked(std::vector<Job> parked, const std::string& device_id, AgentSender& sender) {
  const bool may_restart = std::any_of(parked.begin(), parked.end(), [](const Job& j) { return j.reboot_until_done; });
  if (!may_restart) {
    VIMO_INFO(kLogTarget, "patch queue paused: patches need a reboot before they can install",
              log::dbg("parked", parked.size()));
    co_return;
  }
  std::uint32_t attempts = 0;
  {
    auto state = co_await state_.lock();
    attempts = ++state->persisted.fruitless_reboots;
    (void)co_await save(*state);
  }
  if (attempts <= kPatchRestartLimit) {
    VIMO_INFO(kLogTarget, "reboot-until-done: restarting to finish parked patches", log::dbg("parked", parked.size()),
              log::dbg("attempts", attempts));
    auto& restart = options_.restart;
    auto restart_now = [&restart] { return restart(); };
    Status restarted = co_await spawn_blocking(*options_.pool, std::move(restart_now));
    std::string message = "Restarting to continue patch installation";
    if (!restarted.ok()) {
      message = restarted.error().chain_text();
      VIMO_WARN(kLogTarget, "reboot-until-done could not restart the endpoint", log::disp("message", message));
    }
    AgentMessage result = agent::PowerActionResult{.device_id = device_id,
                                                   .action = PowerAction::Reboot,
                                                   .success = restarted.ok(),
                                                   .message = std::move(message),
                                                   .envelope = Envelope::now()};
    co_await send_ignoring_failure(sender, std::move(result));
    co_return;
  }

  VIMO_WARN(kLogTarget,
            fmt::format("reboot-until-done giving up after {} restarts with no patch completing", kPatchRestartLimit),
            log::dbg("parked", parked.size()));
  {
    auto state = co_await state_.lock();
    remove_jobs(state->persisted, parked);
    state->persisted.fruitless_reboots = 0;
    (void)co_await save(*state);
  }
  const PatchOutcome gave_up = PatchOutcome::failed(
      fmt::format("Still blocked on a reboot after {} automatic restarts, none of which installed anything. Check the "
                  "endpoint's Windows servicing state (pending CBS transaction, failed rollback) before retrying.",
                  kPatchRestartLimit));
  for (const Job& job : parked) co_await report_patch_outcome(device_id, job, gave_up, sender);
}

Task<void> report_patch_outcome(const std::string& device_id, const Job& job, const PatchOutcome& outcome,
                                AgentSender& sender) {
  if (outcome.reboot_required) {
    std::string text =
        outcome.success ? "Install completed; a reboot is required to finish applying it." : outcome.message;
    AgentMessage m =
        patch_progress(device_id, job, PatchInstallStep::RebootPending, StepStatus::Succeeded, 95, std::move(text));
    co_await send_ignoring_failure(sender, std::move(m));
  }
  AgentMessage result = agent::PatchInstallResult{.device_id = device_id,
                                                  .attempt_id = job.attempt_id,
                                                  .patch_id = job.patch_id,
                                                  .success = outcome.success,
                                                  .outcome = outcome.outcome,
                                                  .message = outcome.message,
                                                  .reboot_required = outcome.reboot_required,
                                                  .envelope = Envelope::now()};
  co_await send_ignoring_failure(sender, std::move(result));
}

}  // namespace vimo
